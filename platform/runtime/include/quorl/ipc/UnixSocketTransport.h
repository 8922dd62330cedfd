// The Unix-socket transport's front: how to make it (POSIX).
#pragma once

#include <memory>

#include "quorl/ipc/Export.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc {

#if !defined(_WIN32)
// Services and connections over Unix-domain stream sockets, one socket per service at
// <runtime directory>/<service name>.sock, between processes of the same user. Its settings
// (frame, stub and in-flight limits, server threads, call and handshake timeouts, frame trace)
// are read from the environment when it is made.
QUORL_IPC_API std::shared_ptr<Transport> MakeUnixSocketTransport();
#endif

}  // namespace quorl::ipc
