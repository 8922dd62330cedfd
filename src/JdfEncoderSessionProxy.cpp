#include "JdfEncoderSessionProxy.h"

#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettingsMarshaller;

bool JdfEncoderSessionProxy::encodeTicket(const std::string& input, const TicketSettings& settings,
                                          std::string& output) {
  StreamPtr request = StartRequest(
      MethodId::kEncodeTicket,
      MessageSize({ValueCodec<std::string>::SizeOf(input), TicketSettingsMarshaller::SizeOf(settings)}));
  ValueCodec<std::string>::Encode(request, input, connectionHandler);
  TicketSettingsMarshaller::Encode(request, settings, connectionHandler);

  StreamPtr reply = Call(std::move(request), __LINE__, kEncodeTicketFunction, kLostConnectionText);
  if (!reply) {
    output.clear();
    return false;
  }
  const bool succeeded = ValueCodec<bool>::Decode(reply, connectionHandler);
  // Straight into the caller's text: a caller that passes the same one each time reuses its
  // buffer.
  ValueCodec<std::string>::DecodeInto(reply, output, connectionHandler);
  connectionHandler->Free(std::move(reply));
  return succeeded;
}

}  // namespace quorl::iface::mervalox
