#pragma once

#include <memory>

#include "SocketSettings.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc::unix_socket {

struct ServiceCore;

// A service offered on a Unix-domain socket.
//
// A bounded pool of threads waits on one epoll set holding the listening socket and every
// connection, each armed one-shot: the thread that takes a connection's event reads what has
// arrived, re-arms the connection and then serves the first request itself (no hand-off on
// the usual path); further whole frames from the same read go to a queue that the other pool
// threads take from. A connection with MERVALOX_MAX_REQUESTS_IN_FLIGHT requests being served is
// not read again until one of them finishes. Replies are written with one sendmsg each under
// the connection's write lock, never waiting for room: a reply the socket cannot take now waits
// in the connection's outbox, in order, until epoll says there is room, and counts as in flight
// until then. A client that stops reading its replies thus holds no serving thread, stops being
// read, and makes the server keep at most MERVALOX_MAX_REQUESTS_IN_FLIGHT replies for it.
//
// A connection is checked when accepted (the peer's uid must be this process's euid) and by
// its handshake (protocol version, service name, module list), which it must have sent whole
// within MERVALOX_HANDSHAKE_TIMEOUT_MS; a client past it that is only idle is never dropped.
// With no descriptor left, a waiting client is accepted only to be refused, so that the
// listening socket never keeps the threads busy. A connection that sends a
// malformed or oversized frame is dropped with a record; the others keep being served. When a
// connection ends, its stubs are dropped so that the objects they served are released.
class UnixSocketService final : public Service {
 public:
  // Offers `registration.serviceName`, or writes a record saying why not and returns empty.
  static std::unique_ptr<Service> Listen(ServiceRegistration registration, const SocketSettings& settings);

  explicit UnixSocketService(std::shared_ptr<ServiceCore> core);
  ~UnixSocketService() override;

  // Stops accepting and removes the socket, closes every connection, waits for the requests
  // being served and joins the pool. Must not be called from a request being served by this
  // service (it would wait for itself).
  void Stop() override;

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace quorl::ipc::unix_socket
