// IStub: the server end of one remote object on one connection, as the runtime keeps it (its
// client end, IProxy, is in Proxy.h, which this includes).
#pragma once

#include <cstdint>
#include <memory>

#include "quorl/ipc/Export.h"
#include "quorl/ipc/NonCopyable.h"
#include "quorl/ipc/Proxy.h"

namespace quorl::ipc {

class ByteStream;

// Server side of one object on one connection. The runtime keeps stubs in the connection's stub
// table and calls them from its delivering threads; a stub may serve several calls at once.
class QUORL_IPC_API IStub : NonCopyable {
 public:
  IStub();
  virtual ~IStub();

  // The id under which the connection knows this stub; fixed once the stub is made.
  virtual std::int32_t GetStubId() = 0;
  // The address of the served object, the key of the stub table.
  virtual void* GetObject() = 0;
  // Answers one request whose object id the runtime has already read. Returns the reply, or an
  // empty pointer when the request gets no reply. May throw; the runtime then sends no reply.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  // Called by the runtime, under its table lock, for each further reference handed out.
  virtual void IncreaseReferenceCount() = 0;
  // Called by the runtime, under its table lock, with the count of a release. Returns the count
  // left; at zero or below the runtime drops the stub.
  virtual std::int32_t DecreaseReferenceCount(std::int32_t count) = 0;
  // A flag of the interface that the runtime never asks for; the library's stubs answer true.
  virtual bool QueryFlag() = 0;
};

}  // namespace quorl::ipc
