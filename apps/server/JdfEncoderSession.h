#pragma once

#include <string>

#include "JdfTicketEncoder.h"
#include "mervalox/IJdfEncoderSession.h"

namespace mervalox::apps {

// One client's session: encodes tickets with the shared encoder. Holds nothing that calls
// change, so any number of calls may run at once.
class JdfEncoderSession : public quorl::iface::mervalox::IJdfEncoderSession {
 public:
  explicit JdfEncoderSession(std::string clientName);

  // `input` is the document URL; `output` becomes the JDF ticket, or the reason it was refused.
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override;

  const std::string& ClientName() const { return clientName_; }

 private:
  const std::string clientName_;
  JdfTicketEncoder encoder_;
};

}  // namespace mervalox::apps
