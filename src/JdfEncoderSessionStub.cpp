#include "JdfEncoderSessionStub.h"

#include <string>

#include "Protocol.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettingsMarshaller;

namespace {

// The input and output texts of encodeTicket keep their buffers on each delivering thread from
// one call to the next, so that texts of the usual sizes cost no allocation. A call nested on
// the same thread finds a spare taken and starts from an empty text; buffers above the bound
// are not kept.
constexpr std::size_t kMaxSpareTextBytes = 64 * 1024;
thread_local std::string spareInput;
thread_local std::string spareOutput;

void KeepSpare(std::string& spare, std::string& text) {
  if (text.capacity() <= kMaxSpareTextBytes) spare = std::move(text);
}

}  // namespace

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
  std::string input = std::move(spareInput);
  ValueCodec<std::string>::DecodeInto(request, input, handler);
  const TicketSettings settings = TicketSettingsMarshaller::Decode(request, handler);
  std::string output = std::move(spareOutput);
  output.clear();
  // Handed back before the implementation runs, which may take long.
  handler->Free(request);

  // A stub made for an empty session answers as a session that refuses every ticket.
  const bool succeeded = implementation ? implementation->encodeTicket(input, settings, output) : false;

  StreamPtr reply = handler->Allocate(
      MessageSize({ValueCodec<bool>::SizeOf(succeeded), ValueCodec<std::string>::SizeOf(output)}));
  ValueCodec<bool>::Encode(reply, succeeded, handler);
  ValueCodec<std::string>::Encode(reply, output, handler);
  KeepSpare(spareOutput, output);
  KeepSpare(spareInput, input);
  return reply;
}

}  // namespace quorl::iface::mervalox
