// A client process of raw channels for the tests of what one process may hold: opens channels to
// the echo test server, each a connection of its own, or joining the connection that --join names,
// or sending no hello at all, until it has `--channels` or one is refused; then says
//   held <greeted or waiting> refused <the first refusal's reason, or "none">
// and holds them until its standard input ends. `--join own` joins the connection of its first.
//
//   mervalox_raw_peer_client --socket PATH [--channels N] [--join TOKEN|own] [--no-hello]

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "RawPeer.h"
#include "quorl/ipc/SocketWire.h"

namespace {

using mervalox::testing::RawClient;

const std::vector<std::string> kModules = {"mervalox", "pallondra", "sorvintel", "gastrovel"};

// The refusal a server wrote to a channel that sent no hello, if one came within `timeoutMs`.
std::string RefusalOf(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return {};
  std::uint8_t buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return "closed with no hello";
  const auto parsed = quorl::ipc::wire::ParseServerHello(buffer, static_cast<std::size_t>(got));
  return parsed.status == quorl::ipc::wire::ParseStatus::Complete ? parsed.hello.reason : "a malformed hello";
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  int channels = 1;
  std::uint64_t join = 0;
  bool joinOwn = false;
  bool hello = true;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-hello") {
      hello = false;
    } else if (i + 1 < argc && option == "--socket") {
      socket = argv[++i];
    } else if (i + 1 < argc && option == "--channels") {
      channels = std::stoi(argv[++i]);
    } else if (i + 1 < argc && option == "--join") {
      const std::string token = argv[++i];
      joinOwn = token == "own";
      if (!joinOwn) join = std::stoull(token);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<std::unique_ptr<RawClient>> greeted;
  std::vector<int> silent;
  std::string refusal;
  while (refusal.empty() && static_cast<int>(greeted.size() + silent.size()) < channels) {
    if (hello) {
      auto client = std::make_unique<RawClient>(socket, "MERVALOX", kModules, join);
      if (client->Greeted()) {
        if (joinOwn && join == 0) join = client->Token();
        greeted.push_back(std::move(client));
      } else
        refusal = client->Refusal().empty() ? "no hello came back" : client->Refusal();
    } else {
      const int fd = mervalox::testing::RawConnect(socket);
      if (fd < 0) {
        refusal = "cannot connect";
        break;
      }
      // A channel taken waits silently for its hello; a refused one is told at once.
      refusal = RefusalOf(fd, 50);
      if (refusal.empty())
        silent.push_back(fd);
      else
        close(fd);
    }
  }
  std::printf("held %zu refused %s\n", greeted.size() + silent.size(),
              refusal.empty() ? "none" : refusal.c_str());
  std::fflush(stdout);
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (const int fd : silent) close(fd);
  return 0;
}
