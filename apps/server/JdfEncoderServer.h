#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mervalox/IJdfEncoderServer.h"

namespace mervalox::apps {

// The encoder service: every client that registers gets a session of its own.
class JdfEncoderServer : public quorl::iface::mervalox::IJdfEncoderServer,
                         public std::enable_shared_from_this<JdfEncoderServer> {
 public:
  // A new session for `clientName`. Safe to call from many threads at once.
  std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> registerEncoderClient(
      const std::string& clientName) override;

  // Offers this server as the service and proves it: connects to the service as a client and
  // checks that the call reaches this very object, not another server's. Returns false when
  // it does not (the socket is taken, the directory unusable: the runtime's record says which).
  bool Offer();

  // Withdraws the service: no new connections, every client connection closed.
  static void Withdraw();

 private:
  std::mutex probeMutex_;
  std::string awaitedProbe_;
  bool probeArrived_ = false;
};

}  // namespace mervalox::apps
