#include "JdfEncoderServer.h"

#include <random>

#include "JdfEncoderSession.h"

namespace mervalox::apps {

std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> JdfEncoderServer::registerEncoderClient(
    const std::string& clientName) {
  {
    std::lock_guard lock(probeMutex_);
    if (!awaitedProbe_.empty() && clientName == awaitedProbe_) probeArrived_ = true;
  }
  return std::make_shared<JdfEncoderSession>(clientName);
}

bool JdfEncoderServer::Offer() {
  // Registration reports no result of its own, so ask the service for a session under a name
  // nobody else can guess and see whether the request arrives here.
  std::random_device entropy;
  const std::string probe =
      "jdf-encoder-server-self-check-" + std::to_string(entropy()) + std::to_string(entropy());
  {
    std::lock_guard lock(probeMutex_);
    awaitedProbe_ = probe;
    probeArrived_ = false;
  }
  RegisterServer(shared_from_this());
  bool arrived = false;
  if (std::shared_ptr<IJdfEncoderServer> self = Connect()) {
    self->registerEncoderClient(probe);
    std::lock_guard lock(probeMutex_);
    arrived = probeArrived_;
  }
  std::lock_guard lock(probeMutex_);
  awaitedProbe_.clear();
  return arrived;
}

void JdfEncoderServer::Withdraw() { UnregisterServer(); }

}  // namespace mervalox::apps
