#pragma once

#include <cstdint>
#include <memory>

#include "StubBase.h"
#include "mervalox/IJdfEncoderSession.h"

namespace quorl::iface::mervalox {

// Serves one session object to one connection: answers encodeTicket and hands RELEASE counts to
// the runtime. Made by the session reference codec when a session is sent out.
class JdfEncoderSessionStub final : public StubBase<JdfEncoderSessionStub, IJdfEncoderSession> {
 public:
  static constexpr char kInterfaceName[] = "JdfEncoderSession";
  static constexpr char kSourceFile[] = "src\\JdfEncoderSessionStub";
  static constexpr char kReceiveFunction[] = "quorl::iface::mervalox::JdfEncoderSessionStub::Receive";
  static constexpr char kDecreaseReferenceCountFunction[] =
      "quorl::iface::mervalox::JdfEncoderSessionStub::DecreaseReferenceCount";

  using StubBase::StubBase;

  // Answers one request (read past its object id). RELEASE and encodeTicket get a reply;
  // ADD_REF and the ids of other interfaces are reported and get none, their request left to
  // the runtime. Throws what the stream or the ticket codec throw for a malformed request, and
  // what the implementation throws.
  StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;

 private:
  StreamPtr ReceiveEncodeTicket(StreamPtr& request, const HandlerPtr& handler);
};

}  // namespace quorl::iface::mervalox
