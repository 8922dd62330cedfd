// The named-pipe transport's front: how to make it, and where a service's pipe is (Windows).
#pragma once

#include <memory>
#include <string>

#include "quorl/ipc/Export.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc {

#if defined(_WIN32)
// Services and connections over named pipes, one pipe instance per connection, between
// processes of the same user; the default transport on Windows. Each service lives at the pipe
// NamedPipeNameOf names. Its settings (frame, stub and in-flight limits, server threads, call and
// handshake timeouts, frame trace) are read from the environment when it is made.
QUORL_IPC_API std::shared_ptr<Transport> MakeNamedPipeTransport();

// The pipe that service `serviceName` lives at for the user of this process:
// \\.\pipe\mervalox-<user SID>-<service name>, or the MERVALOX_PIPE_NAME setting when it is set.
// Empty when it cannot be worked out; a Listen or Connect would then fail with a record that
// says why. For messages: the transport works the name out itself.
QUORL_IPC_API std::string NamedPipeNameOf(const std::string& serviceName);
#endif

}  // namespace quorl::ipc
