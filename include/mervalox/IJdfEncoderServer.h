#pragma once

#include <memory>
#include <string>

#include "mervalox/Export.h"
#include "mervalox/IJdfEncoderSession.h"

namespace quorl::iface::mervalox {

// The encoder service. Implemented by the server application, which registers it with
// `RegisterServer`; a client reaches it through `Connect`.
struct IJdfEncoderServer {
  // A session for the client named `clientName`.
  //
  // On a proxy: returns an empty pointer, after a record, when the connection is lost during
  // the call or the reply names no session (also when the server's implementation returned an
  // empty one). A reply too short for its fields throws `quorl::ipc::RuntimeError`.
  virtual std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) = 0;

  virtual ~IJdfEncoderServer() = default;

  // Connects to the registered service and returns a proxy for its server object. Returns an
  // empty pointer, after a record, when no server answers or its reply names no server object.
  // A server of another version is reported and still returned. A reply too short for its
  // fields throws `quorl::ipc::RuntimeError`. Safe on any thread.
  MERVALOX_API static std::shared_ptr<IJdfEncoderServer> Connect();

 protected:
  // Offers `server` as the service; it stays owned by the library until the next
  // `RegisterServer` or until the library is unloaded. A failed registration is written as a
  // record by the runtime. Safe while clients are connecting.
  MERVALOX_API static void RegisterServer(std::shared_ptr<IJdfEncoderServer> server);

  // Withdraws the service: no new connections, and every client connection is closed.
  MERVALOX_API static void UnregisterServer();
};

}  // namespace quorl::iface::mervalox
