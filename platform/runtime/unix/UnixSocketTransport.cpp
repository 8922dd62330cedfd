// The POSIX transport: the stream core over Unix-domain sockets.
#include "quorl/ipc/UnixSocketTransport.h"

#include "../stream/StreamTransport.h"

namespace quorl::ipc {

std::shared_ptr<Transport> MakeUnixSocketTransport() { return stream::MakeStreamTransport(); }

std::shared_ptr<Transport> stream::MakeDefaultTransport() { return MakeUnixSocketTransport(); }

}  // namespace quorl::ipc
