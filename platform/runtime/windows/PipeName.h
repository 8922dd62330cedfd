// The name of a service's pipe: one per user and service, or the one a setting names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "UserSid.h"

namespace quorl::ipc::named_pipe {

// The setting that names the pipe of every service of a process instead of the default; for
// tests, which run many servers at once as the same user.
inline constexpr const char* kPipeNameSetting = "MERVALOX_PIPE_NAME";
// Where local named pipes live; a name outside it is refused.
inline constexpr const char* kPipeNamespace = "\\\\.\\pipe\\";
inline constexpr const char* kPipeNamePrefix = "mervalox-";
// Windows takes pipe names of at most 256 characters, namespace included.
inline constexpr std::size_t kMaxPipeNameLength = 256;

// The default pipe of `serviceName` for the user `sidText`: \\.\pipe\mervalox-<SID>-<service>.
// Per user, so that users neither meet nor squat on each other's names.
std::string DefaultPipeName(const std::string& sidText, const std::string& serviceName);

// Empty when `name` can be a local pipe's full name: \\.\pipe\ then 1 or more characters none of
// which is a backslash, at most kMaxPipeNameLength in all. Otherwise why it cannot.
std::string PipeNameProblem(const std::string& name);

// The pipe of `serviceName` for the user `sidText`: the MERVALOX_PIPE_NAME setting when it is set,
// otherwise the default. Empty, with `error` set, when the name is not a usable pipe name.
std::optional<std::string> PipeNameFor(const std::string& sidText, const std::string& serviceName,
                                       std::string& error);

// The pipe of a service for the user of this process, with that user.
struct ServicePipe {
  UserSid user;
  std::wstring name;    // for the Windows calls
  std::string address;  // the same, for records and messages
};

// Works out where service `serviceName` lives for this process's user (PipeNameFor). Empty,
// with `error` set, when the user cannot be read or the name is not usable.
std::optional<ServicePipe> ServicePipeOf(const std::string& serviceName, std::string& error);

}  // namespace quorl::ipc::named_pipe
