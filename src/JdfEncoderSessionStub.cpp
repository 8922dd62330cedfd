#include "JdfEncoderSessionStub.h"

#include <string>

#include "Protocol.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettingsMarshaller;

StreamPtr JdfEncoderSessionStub::Receive(StreamPtr request, HandlerPtr handler) {
  switch (ReadMethodId(request, handler)) {
    case MethodId::kSessionRelease:
      return ReceiveRelease(*this, request, handler);
    case MethodId::kSessionAddRef:
      ReportFatal(kSourceFile, __LINE__, kReceiveFunction, kAddRefText);
      return nullptr;
    case MethodId::kEncodeTicket:
      return ReceiveEncodeTicket(request, handler);
    default:
      ReportFatal(kSourceFile, __LINE__, kReceiveFunction, kUnsupportedMethodText);
      return nullptr;
  }
}

StreamPtr JdfEncoderSessionStub::ReceiveEncodeTicket(const StreamPtr& request, const HandlerPtr& handler) {
  const std::string input = ValueCodec<std::string>::Decode(request, handler);
  const TicketSettings settings = TicketSettingsMarshaller::Decode(request, handler);
  std::string output;
  // Handed back before the implementation runs, which may take long.
  handler->Free(request);

  // A stub made for an empty session answers as a session that refuses every ticket.
  const bool succeeded = implementation ? implementation->encodeTicket(input, settings, output) : false;

  StreamPtr reply = handler->Allocate(
      MessageSize({ValueCodec<bool>::SizeOf(succeeded), ValueCodec<std::string>::SizeOf(output)}));
  ValueCodec<bool>::Encode(reply, succeeded, handler);
  ValueCodec<std::string>::Encode(reply, output, handler);
  return reply;
}

}  // namespace quorl::iface::mervalox
