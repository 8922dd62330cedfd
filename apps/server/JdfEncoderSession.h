#pragma once

#include <memory>
#include <string>

#include "JdfTicketEncoder.h"
#include "ServiceStatus.h"
#include "mervalox/IJdfEncoderSession.h"

namespace mervalox::apps {

// One client's session: encodes tickets with the shared encoder. Holds nothing that calls
// change, so any number of calls may run at once. Its start and end are traced at level 1.
class JdfEncoderSession : public quorl::iface::mervalox::IJdfEncoderSession {
 public:
  // The texts of the traces, followed by the client's name.
  static constexpr const char* kSessionOpenedText = "session opened for client ";
  static constexpr const char* kSessionEndedText = "session ended for client ";

  // Counted in `status` while it lives, with the tickets it answers.
  JdfEncoderSession(std::string clientName, std::shared_ptr<ServiceStatus> status);
  ~JdfEncoderSession() override;

  // `input` is the document URL; `output` becomes the JDF ticket, or the reason it was refused.
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override;

  const std::string& ClientName() const { return clientName_; }

 private:
  const std::string clientName_;
  const std::shared_ptr<ServiceStatus> status_;
  JdfTicketEncoder encoder_;
};

}  // namespace mervalox::apps
