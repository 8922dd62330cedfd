// IProxy: the client end of one remote object on one connection, as the runtime keeps it.
#pragma once

#include <memory>

#include "quorl/ipc/Export.h"
#include "quorl/ipc/NonCopyable.h"

namespace quorl::ipc {

class ConnectionHandler;

// Client side of one remote object on one connection, kept in the connection's proxy table.
class QUORL_IPC_API IProxy : NonCopyable {
 public:
  IProxy();
  virtual ~IProxy();

  // The connection the remote object lives on; the same for the proxy's whole life.
  virtual std::shared_ptr<ConnectionHandler> GetConnectionHandler() = 0;
  // Called by the runtime when a further reference to the same remote object arrives.
  virtual void AddReference() = 0;
  // Hands every reference the proxy holds back to the server, in one request. May
  // throw what the connection's `Allocate` throws.
  virtual void ReleaseReferences() = 0;
};

}  // namespace quorl::ipc
