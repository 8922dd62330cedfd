// The name of a service's pipe: one per user and service, or the one a setting names.
#include "PipeName.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

// The setting as the process environment holds it (UTF-16, at most 32767 characters), or
// nothing when it is unset or empty.
std::optional<std::string> Setting(const char* name) {
  const std::wstring wideName = Wide(name);
  const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed <= 1) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return Utf8(value);
}

}  // namespace

std::string DefaultPipeName(const std::string& sidText, const std::string& serviceName) {
  return std::string(kPipeNamespace) + kPipeNamePrefix + sidText + "-" + serviceName;
}

std::string PipeNameProblem(const std::string& name) {
  const std::size_t prefix = std::strlen(kPipeNamespace);
  if (name.compare(0, prefix, kPipeNamespace) != 0)
    return "'" + name + "' does not begin with " + kPipeNamespace;
  if (name.size() == prefix) return "'" + name + "' names no pipe after " + kPipeNamespace;
  if (name.find('\\', prefix) != std::string::npos)
    return "'" + name + "' has a backslash after " + kPipeNamespace;
  if (name.size() > kMaxPipeNameLength)
    return "a pipe name of " + std::to_string(name.size()) + " characters is longer than " +
           std::to_string(kMaxPipeNameLength);
  return "";
}

std::optional<std::string> PipeNameFor(const std::string& sidText, const std::string& serviceName,
                                       std::string& error) {
  const std::optional<std::string> setting = Setting(kPipeNameSetting);
  const std::string name = setting ? *setting : DefaultPipeName(sidText, serviceName);
  if (std::string problem = PipeNameProblem(name); !problem.empty()) {
    error = setting ? std::string(kPipeNameSetting) + ": " + problem +
                          " (set it to \\\\.\\pipe\\NAME, or unset it)"
                    : "service name " + serviceName + " makes no pipe name: " + problem;
    return std::nullopt;
  }
  return name;
}

std::optional<ServicePipe> ServicePipeOf(const std::string& serviceName, std::string& error) {
  std::optional<UserSid> user = UserSid::OfCurrentProcess(error);
  if (!user) return std::nullopt;
  std::optional<std::string> name = PipeNameFor(user->Text(), serviceName, error);
  if (!name) return std::nullopt;
  return ServicePipe{std::move(*user), Wide(*name), std::move(*name)};
}

}  // namespace quorl::ipc::named_pipe
