// A server process for the cross-process tests. Offers a service over the Unix-socket transport
// and says "ready" on standard output once it accepts connections ("failed" and exit code 3 if
// it cannot offer it), "held" for each request that is held. Stops when standard input ends.
//
//   mervalox_test_server [--service NAME] [--modules a,b,...]

#include <unistd.h>

#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  std::string service = "MERVALOX";
  std::vector<std::string> modules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--service")
      service = argv[i + 1];
    else if (option == "--modules")
      modules = Split(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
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
  mervalox::testing::echo::ReleaseHeld();
  offered->Stop();
  return 0;
}
