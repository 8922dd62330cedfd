#include "JdfEncoderServer.h"

#include "JdfEncoderSession.h"

namespace mervalox::apps {

std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> JdfEncoderServer::registerEncoderClient(
    const std::string& clientName) {
  return std::make_shared<JdfEncoderSession>(clientName, status_);
}

quorl::ipc::Failure JdfEncoderServer::Offer() {
  RegisterServer(shared_from_this());
  return quorl::ipc::LastFailure();
}

void JdfEncoderServer::Withdraw() { UnregisterServer(); }

}  // namespace mervalox::apps
