#include "JdfEncoderSession.h"

#include <utility>

#include "quorl/diag/kev.h"

namespace mervalox::apps {
namespace {

constexpr const char* kSource = "apps/server/JdfEncoderSession";
constexpr const char* kComponent = "jdf-encoder-server";
constexpr std::int32_t kSessionTraceLevel = 1;

void TraceSession(int line, const char* function, const std::string& text) {
  if (trace_enabled(kSessionTraceLevel) != 0)
    kev_trc_log(kSource, line, function, kComponent, kev_trc_msg(text.c_str()));
}

}  // namespace

JdfEncoderSession::JdfEncoderSession(std::string clientName, std::shared_ptr<ServiceStatus> status)
    : clientName_(std::move(clientName)), status_(std::move(status)) {
  status_->SessionOpened();
  TraceSession(__LINE__, "mervalox::apps::JdfEncoderSession::JdfEncoderSession",
               std::string(kSessionOpenedText) + clientName_);
}

JdfEncoderSession::~JdfEncoderSession() {
  status_->SessionEnded();
  TraceSession(__LINE__, "mervalox::apps::JdfEncoderSession::~JdfEncoderSession",
               std::string(kSessionEndedText) + clientName_);
}

bool JdfEncoderSession::encodeTicket(const std::string& input, const TicketSettings& settings,
                                     std::string& output) {
  const bool written = encoder_.Encode(input, settings, output);
  status_->TicketAnswered(written);
  return written;
}

}  // namespace mervalox::apps
