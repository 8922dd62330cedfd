// ConnectionHandler: one connection as the library sees it, and the factories it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/Stub.h"

namespace quorl::ipc {

// Makes the stub for an object once the runtime has chosen its id.
using StubFactory = std::function<std::shared_ptr<IStub>(std::int32_t objectId)>;
// Makes the proxy for an object id the connection has no live proxy for.
using ProxyFactory = std::function<std::shared_ptr<IProxy>()>;
// Makes the stub that answers requests to object 0 on a new server connection.
using RootStubFactory =
    std::function<std::shared_ptr<IStub>(std::uint32_t objectId, std::shared_ptr<ConnectionHandler>)>;

// One connection, seen from either end. The library only calls through this interface, so any
// transport (or a test's fake) can stand behind it. Every operation is safe to call from many
// threads at once.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // A new stream with room for exactly `size` bytes; size 0 is an empty reply. Throws
  // `RuntimeError` for a negative size or one above the connection's frame limit.
  virtual std::shared_ptr<ByteStream> Allocate(std::int32_t size) = 0;

  // Sends `request` and waits for its reply. Safe to call from many threads at once on one
  // connection; each caller gets the reply to its own request. Returns an empty pointer when the
  // connection is lost, at once and for every later call. Never frees `request`.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) = 0;

  // Hands back, once read, a stream the runtime gave out (a reply of `Send`, a request of
  // `Receive`). `stream` may be empty.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;

  // True on the connections of a registered server, false on those made by `ConnectImpl`.
  virtual bool IsServer() = 0;

  // The id the connection gave `moduleName` when it was set up. Throws `RuntimeError` for a
  // module that is not in the connection's module list.
  virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;

  // The stub kept under `objectId`, or an empty pointer.
  virtual std::shared_ptr<IStub> GetStub(std::int32_t objectId) = 0;

  // The one stub of `object` on this connection, its count raised by one for the further
  // reference; else the stub `factory` makes under a new id. Returns an empty pointer for an
  // empty `object`, or when the connection refuses more stubs.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                 const StubFactory& factory) = 0;

  // The live proxy of `objectId`, its references raised by one; else the one `factory` makes.
  // Returns an empty pointer for an id that no stub can have (negative).
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(std::int32_t objectId, const ProxyFactory& factory) = 0;

  // Forgets the proxy of `objectId` once it has released its references. A newer live proxy
  // that took the same id in the meantime is kept.
  virtual void RemoveProxy(std::int32_t objectId) = 0;

  // Lowers the count of `stub`, a stub of this connection, by `count`; drops it from the table
  // when nothing is left.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                          const std::string& interfaceName) = 0;
};

}  // namespace quorl::ipc
