#include "JdfEncoderSession.h"

#include <utility>

namespace mervalox::apps {

JdfEncoderSession::JdfEncoderSession(std::string clientName) : clientName_(std::move(clientName)) {}

bool JdfEncoderSession::encodeTicket(const std::string& input, const TicketSettings& settings,
                                     std::string& output) {
  return encoder_.Encode(input, settings, output);
}

}  // namespace mervalox::apps
