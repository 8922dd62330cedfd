// IServerListener: the service notifications' defaults, which do nothing.
#include "quorl/ipc/Connector.h"

namespace quorl::ipc {

IServerListener::~IServerListener() = default;
void IServerListener::ClientConnected(std::shared_ptr<ConnectionHandler> /*handler*/) {}
void IServerListener::Disconnected() {}

}  // namespace quorl::ipc
