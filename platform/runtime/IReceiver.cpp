// IReceiver: the connection notifications' defaults, which do nothing.
#include "quorl/ipc/Connector.h"

namespace quorl::ipc {

IReceiver::~IReceiver() = default;
void IReceiver::LogCall(const std::string& /*text*/) {}
std::shared_ptr<ByteStream> IReceiver::Receive(std::shared_ptr<ByteStream> /*message*/,
                                               std::shared_ptr<ConnectionHandler> /*handler*/) {
  return nullptr;
}
void IReceiver::Disconnected(std::shared_ptr<ConnectionHandler> /*handler*/) {}

}  // namespace quorl::ipc
