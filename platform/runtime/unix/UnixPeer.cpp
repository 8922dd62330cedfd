// Whose process is at the other end of a Unix-domain socket: the same user, asked on both sides.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../stream/Stream.h"

namespace quorl::ipc::stream {

std::optional<std::string> CheckPeer(Stream& stream, Side side, std::string& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    peer = "pid 0";
    return std::string(side == Side::kServer ? "the peer's" : "the server's") +
           " credentials cannot be read: " + std::strerror(errno);
  }
  peer = "pid " + std::to_string(credentials.pid);
  const uid_t own = geteuid();
  if (credentials.uid == own) return std::nullopt;
  if (side == Side::kServer)
    return "this server runs as uid " + std::to_string(own) + " and serves only that user, not uid " +
           std::to_string(credentials.uid);
  return "the server runs as uid " + std::to_string(credentials.uid) + ", not as this user (uid " +
         std::to_string(own) + "); refusing it";
}

}  // namespace quorl::ipc::stream
