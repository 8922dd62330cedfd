// The server side of the cross-process benchmark: offers a fixed-answer encoder service on the
// default transport, says "ready" on standard output once it is offered, and withdraws it when
// standard input closes (its client has gone).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>

#include "ServerProcess.h"
#include "Workload.h"
#include "quorl/ipc/UnixSocketTransport.h"

int main() {
  // As the encoder's own server does.
  mervalox::apps::PrepareServerProcess();
  // For the benches that measure a server whose address space is bounded (as prlimit --as would).
  if (const char* bytes = std::getenv("MERVALOX_BENCH_ADDRESS_SPACE_BYTES")) {
    const rlim_t limit = std::strtoull(bytes, nullptr, 10);
    const rlimit bound{limit, limit};
    setrlimit(RLIMIT_AS, &bound);
  }
  quorl::ipc::SetTransport(quorl::ipc::MakeUnixSocketTransport());
  mervalox_bench::FixedAnswerServer::Register();
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  mervalox_bench::FixedAnswerServer::Unregister();
  return 0;
}
