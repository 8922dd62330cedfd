// A fixed number of encodeTicket calls on one thread, and nothing else, for an instruction
// counter to run: through the library to the bench server, or as the raw ping-pong with both of
// its ends (bench/count-instructions runs them under callgrind).
//
//   mervalox_bench_calls client N             N calls to the bench server of $MERVALOX_RUNTIME_DIR
//   mervalox_bench_calls raw-server SOCKET    says "ready", answers one connection until it ends
//   mervalox_bench_calls raw-client SOCKET N  N round trips to raw-server
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RawSocket.h"
#include "Workload.h"
#include "quorl/ipc/UnixSocketTransport.h"

namespace {

using namespace mervalox_bench;

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: mervalox_bench_calls client N | raw-server SOCKET | raw-client SOCKET N\n");
  std::exit(2);
}

int Client(long calls) {
  quorl::ipc::SetTransport(quorl::ipc::MakeUnixSocketTransport());
  const auto server = IJdfEncoderServer::Connect();
  const auto session = server ? server->registerEncoderClient("calls") : nullptr;
  if (!session) {
    std::fprintf(stderr, "cannot reach the bench server's session\n");
    return 1;
  }
  std::string output;
  for (long i = 0; i < calls; ++i)
    if (!session->encodeTicket(InputText(), TypicalSettings(), output) || output.size() != kOutputBytes) {
      std::fprintf(stderr, "call %ld failed\n", i);
      return 1;
    }
  return 0;
}

// The raw echo's loop, on this thread, for one connection: a read of exactly the request's
// size, one send of the reply.
int RawServer(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("raw-server");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> request(RequestBytes());
  const std::vector<std::uint8_t> reply(ReplyBytes(), 'r');
  for (;;) {
    const ssize_t got = recv(fd, request.data(), request.size(), MSG_WAITALL);
    if (got != static_cast<ssize_t>(request.size())) break;
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
  }
  close(fd);
  close(listener);
  unlink(path.c_str());
  return 0;
}

int RawClientCalls(const std::string& path, long calls) {
  RawClient client(path, RequestBytes(), ReplyBytes());
  for (long i = 0; i < calls; ++i) client.Call();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  const std::string mode = argv[1];
  if (mode == "client" && argc == 3) return Client(std::atol(argv[2]));
  if (mode == "raw-server" && argc == 3) return RawServer(argv[2]);
  if (mode == "raw-client" && argc == 4) return RawClientCalls(argv[2], std::atol(argv[3]));
  Usage();
}
