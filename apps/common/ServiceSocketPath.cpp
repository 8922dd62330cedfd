#include "ServiceSocketPath.h"

#include <cstdlib>

#include <unistd.h>

namespace mervalox::apps {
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

}  // namespace mervalox::apps
