#pragma once

#include <memory>
#include <string>

#include "ServiceStatus.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/Transport.h"

namespace mervalox::apps {

// The encoder service: every client that registers gets a session of its own.
class JdfEncoderServer : public quorl::iface::mervalox::IJdfEncoderServer,
                         public std::enable_shared_from_this<JdfEncoderServer> {
 public:
  // `status` counts the sessions and the tickets they answer.
  explicit JdfEncoderServer(std::shared_ptr<ServiceStatus> status = std::make_shared<ServiceStatus>(""))
      : status_(std::move(status)) {}

  // A new session for `clientName`, with a trace (level 1) that it opened. Safe to call from
  // many threads at once.
  std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> registerEncoderClient(
      const std::string& clientName) override;

  // Offers this server as the service. Returns why it could not, as the runtime found it on
  // this thread (the socket is served by another server, the directory is unusable...); a
  // failure of kind kNone when it serves.
  quorl::ipc::Failure Offer();

  // Withdraws the service: no new connections, every client connection closed.
  static void Withdraw();

 private:
  const std::shared_ptr<ServiceStatus> status_;
};

}  // namespace mervalox::apps
