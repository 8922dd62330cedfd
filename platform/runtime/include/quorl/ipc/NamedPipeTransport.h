#pragma once

#include <string>

#include "quorl/ipc/Export.h"

namespace quorl::ipc {

#if defined(_WIN32)
// The pipe that service `serviceName` lives at for the user of this process:
// \\.\pipe\mervalox-<user SID>-<service name>, or the MERVALOX_PIPE_NAME setting when it is set.
// Empty when it cannot be worked out; a Listen or Connect would then fail with a record that
// says why. For messages: the transport works the name out itself.
QUORL_IPC_API std::string NamedPipeNameOf(const std::string& serviceName);
#endif

}  // namespace quorl::ipc
