#pragma once

#include <cstdint>
#include <string>

#include "ProxyBase.h"
#include "mervalox/IJdfEncoderSession.h"

namespace quorl::iface::mervalox {

// A server's session, seen from the client: every encodeTicket is one request and reply on the
// proxy's connection. Made by the session reference codec when a session reference arrives.
class JdfEncoderSessionProxy final : public ProxyBase<JdfEncoderSessionProxy, IJdfEncoderSession> {
 public:
  static constexpr std::int32_t kReleaseMethodId = MethodId::kSessionRelease;
  static constexpr char kSourceFile[] = "src\\JdfEncoderSessionProxy";
  static constexpr char kEncodeTicketFunction[] =
      "quorl::iface::mervalox::JdfEncoderSessionProxy::encodeTicket";
  static constexpr char kLostConnectionText[] =
      "The connection was lost unexpectedly during method call but 'JdfEncoderSession.encodeTicket' has a "
      "return value or out params!";

  using ProxyBase::ProxyBase;

  // Returns the server's flag and replaces `output` with its text. On a lost connection: a
  // record, false, and `output` left empty. Throws what the runtime or the ticket codec throw,
  // `output` then unchanged.
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override;
};

}  // namespace quorl::iface::mervalox
