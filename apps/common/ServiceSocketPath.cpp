#include "ServiceSocketPath.h"

#if defined(_WIN32)
#include "quorl/ipc/NamedPipeTransport.h"
#else
#include <cstdlib>

#include <unistd.h>
#endif

namespace mervalox::apps {

#if defined(_WIN32)
std::string ServiceSocketPath() {
  const std::string pipe = quorl::ipc::NamedPipeNameOf("MERVALOX");
  // Empty when it cannot be worked out; the reason a Listen or Connect then fails says why.
  return pipe.empty() ? "(no pipe name)" : pipe;
}

std::string ServiceLocationHint() {
  return "set MERVALOX_PIPE_NAME to a pipe name of your own (\\\\.\\pipe\\NAME)";
}
#else
namespace {

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string ServiceSocketPath() {
  std::string directory = FromEnvironment("MERVALOX_RUNTIME_DIR");
  if (directory.empty()) {
    const std::string xdg = FromEnvironment("XDG_RUNTIME_DIR");
    directory = xdg.empty() ? "/tmp/mervalox-" + std::to_string(geteuid()) : xdg + "/mervalox";
  }
  return directory + "/MERVALOX.sock";
}

std::string ServiceLocationHint() { return "set MERVALOX_RUNTIME_DIR to a directory of your own"; }
#endif

}  // namespace mervalox::apps
