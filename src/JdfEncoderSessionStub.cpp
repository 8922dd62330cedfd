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
struct SpareTexts {
  std::string input;
  std::string output;
};
#if !defined(_WIN32)
thread_local SpareTexts spareTexts;
#endif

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
#if defined(_WIN32)
  // A thread with thread-local objects to destroy holds a DLL loaded until the thread exits, so
  // FreeLibrary would leave the library's globals, and the registered server, alive. On Windows
  // each call starts from texts of its own.
  SpareTexts callTexts;
  SpareTexts& spare = callTexts;
#else
  SpareTexts& spare = spareTexts;  // one look-up of the thread's texts
#endif
  std::string input = std::move(spare.input);
  ValueCodec<std::string>::DecodeInto(request, input, handler);
  const TicketSettings settings = TicketSettingsMarshaller::Decode(request, handler);
  std::string output = std::move(spare.output);
  output.clear();
  // Handed back before the implementation runs, which may take long.
  handler->Free(request);

  // A stub made for an empty session answers as a session that refuses every ticket.
  const bool succeeded = implementation ? implementation->encodeTicket(input, settings, output) : false;

  StreamPtr reply = handler->Allocate(
      MessageSize({ValueCodec<bool>::SizeOf(succeeded), ValueCodec<std::string>::SizeOf(output)}));
  ValueCodec<bool>::Encode(reply, succeeded, handler);
  ValueCodec<std::string>::Encode(reply, output, handler);
  KeepSpare(spare.output, output);
  KeepSpare(spare.input, input);
  return reply;
}

}  // namespace quorl::iface::mervalox
