// IServerListener: what a connector that offers a service may be told of its clients.
#pragma once

#include <memory>

#include "quorl/ipc/Export.h"

namespace quorl::ipc {

class ConnectionHandler;

// Notifications about a service's clients, for a connector that wants them; called on the
// transport's threads, possibly several at once. The defaults do nothing.
class QUORL_IPC_API IServerListener {
 public:
  virtual ~IServerListener();
  // A client connection was accepted and checked.
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> handler);
  // The service stopped accepting connections.
  virtual void Disconnected();
};

}  // namespace quorl::ipc
