#pragma once

#include <memory>
#include <string>

#include "mervalox/Export.h"
#include "mervalox/IJdfEncoderSession.h"

namespace quorl::iface::mervalox {

// The encoder service. Implemented by the server application, which registers it with
// `RegisterServer`; a client reaches it through `Connect`.
//
// Threads: the runtime calls an implementation on its own threads, never on the one that
// registered it. Calls from different clients, and calls one client makes at once, run at the
// same time, so `registerEncoderClient` must be safe to run concurrently with itself and with
// the sessions' calls. An implementation should not throw: what it throws is caught by the
// runtime, written as a record, and its caller gets no answer (as when the connection is lost).
//
// A proxy (what `Connect` returns, and the sessions it hands out) may be shared between threads:
// each call builds its own request and waits for its own reply, and calls on one proxy from
// many threads run at once. A proxy stays usable until it is destroyed; once its connection is
// lost every call on it fails as described below.
struct IJdfEncoderServer {
  // A session for the client named `clientName`.
  //
  // On a proxy: returns an empty pointer, after a record, when the connection is lost during
  // the call or the reply names no session (also when the server's implementation returned an
  // empty one). Throws, having sent nothing:
  // - `std::length_error` when `clientName` is longer than a 32-bit length can say;
  // - `quorl::ipc::RuntimeError` when the request is larger than the connection's frame limit
  //   (MERVALOX_MAX_FRAME_BYTES, 64 MiB by default).
  // Throws `quorl::ipc::RuntimeError` for a reply too short for its fields.
  virtual std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) = 0;

  virtual ~IJdfEncoderServer() = default;

  // Connects to the registered service and returns a proxy for its server object. Returns an
  // empty pointer, after a record, when no server answers or its reply names no server object
  // (the runtime tells why on the calling thread: `quorl::ipc::LastFailure()`). A server of
  // another version is reported and still returned. Throws `quorl::ipc::RuntimeError` for a
  // reply too short for its fields. Safe on any thread, from many at once.
  MERVALOX_API static std::shared_ptr<IJdfEncoderServer> Connect();

 protected:
  // Offers `server` as the service; it stays owned by the library until the next
  // `RegisterServer` or until the library is unloaded. Its calls run on the runtime's threads
  // from the moment this returns. A failed registration (the service is served by another
  // process, the runtime directory is unusable) is written as a record by the runtime, and
  // `quorl::ipc::LastFailure()` on the calling thread then says why; after a registration that
  // succeeded it is of kind `kNone`. Throws nothing. Safe while clients are connecting.
  MERVALOX_API static void RegisterServer(std::shared_ptr<IJdfEncoderServer> server);

  // Withdraws the service: no new connections, and every client connection is closed. Returns
  // once no call of the service is still running. Throws nothing; must not be called from one
  // of the service's own calls.
  MERVALOX_API static void UnregisterServer();
};

}  // namespace quorl::iface::mervalox
