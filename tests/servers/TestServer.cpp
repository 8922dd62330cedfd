// A server process for the cross-process tests. Offers a service over the Unix-socket transport
// and says "ready" on standard output once it accepts connections ("failed" and exit code 3 if
// it cannot offer it), "held" for each request that is held. Stops when standard input ends.
//
//   mervalox_test_server [--service NAME] [--modules a,b,...] [--address-space-mib N]
//                        [--hold-through-stop yes]
//
// --address-space-mib limits the process's address space (RLIMIT_AS) to what it holds at start
// and N MiB more, before the service is offered, so that the threads it can make run out.
// --hold-through-stop stops the service without letting held requests go, and says "stopped"
// once the stop has returned.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EchoService.h"
#include "quorl/ipc/UnixSocketTransport.h"

namespace {

void Say(const char* line) {
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
  return parts;
}

// The process's address space in bytes, as VmSize of /proc/self/status says; 0 if unread.
rlim_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoul(line.substr(7))) * 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = "MERVALOX";
  std::vector<std::string> modules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
  long addressSpaceMib = 0;
  bool holdThroughStop = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--service")
      service = argv[i + 1];
    else if (option == "--modules")
      modules = Split(argv[i + 1]);
    else if (option == "--address-space-mib")
      addressSpaceMib = std::stol(argv[i + 1]);
    else if (option == "--hold-through-stop")
      holdThroughStop = std::string(argv[i + 1]) == "yes";
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  if (addressSpaceMib > 0) {
    const rlim_t limit = AddressSpaceBytes() + static_cast<rlim_t>(addressSpaceMib) * 1024 * 1024;
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) {
      std::perror("setrlimit");
      return 2;
    }
  }

  quorl::ipc::ServiceRegistration registration;
  registration.serviceName = service;
  registration.interfaceName = "Echo";
  registration.moduleList = modules;
  registration.rootStubFactory = mervalox::testing::echo::RootFactory([] { Say("held\n"); });
  auto offered = quorl::ipc::MakeUnixSocketTransport()->Listen(std::move(registration));
  if (!offered) {
    Say("failed\n");
    return 3;
  }
  Say("ready\n");
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  if (holdThroughStop) {
    offered->Stop();
    Say("stopped\n");
  }
  mervalox::testing::echo::ReleaseHeld();
  offered->Stop();
  return 0;
}
