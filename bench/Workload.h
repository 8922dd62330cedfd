#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/IJdfEncoderSession.h"
#include "quorl/pallondra/TicketSettings.h"

// The one call every benchmark makes: encodeTicket with a 64-byte input text and an ordinary
// ticket, answered with a fixed 1,500-byte output text.
namespace mervalox_bench {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::pallondra::TicketSettings;

inline constexpr std::size_t kInputBytes = 64;
inline constexpr std::size_t kOutputBytes = 1500;

const std::string& InputText();
const std::string& OutputText();
// A job a user might send: a name, two-sided monochrome, stapled, a page range, a bin.
const TicketSettings& TypicalSettings();

// Bytes of the encodeTicket request and reply, as the library allocates them.
std::uint32_t RequestBytes();
std::uint32_t ReplyBytes();

// Inputs the fixed-answer session answers otherwise: "block:N" answers OutputText() after N
// milliseconds, "large:N" answers N bytes.
inline constexpr char kBlockPrefix[] = "block:";
inline constexpr char kLargePrefix[] = "large:";

// Answers every encodeTicket with true and OutputText(); safe on many threads at once.
class FixedAnswerSession final : public IJdfEncoderSession {
 public:
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override;
};

// Hands every client the same session.
class FixedAnswerServer final : public IJdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override;

  // Offers a new server as the service of this process.
  static void Register();
  static void Unregister();

 private:
  const std::shared_ptr<IJdfEncoderSession> session_ = std::make_shared<FixedAnswerSession>();
};

}  // namespace mervalox_bench
