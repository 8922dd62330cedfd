#include "JdfEncoderSessionStub.h"

#include <optional>
#include <string>

#include "Protocol.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettingsMarshaller;

namespace {

// The input and output texts and the settings of encodeTicket keep their buffers on each
// delivering thread from one call to the next, so that texts of the usual sizes cost no
// allocation. A call nested on the same thread finds them lent and gets values of its own;
// buffers above the bound are not kept.
constexpr std::size_t kMaxSpareTextBytes = 64 * 1024;
struct CallValues {
  std::string input;
  TicketSettings settings;
  std::string output;
  bool lent = false;
};

#if !defined(_WIN32)
thread_local CallValues threadValues;

// Out of line, so that the thread's values are looked up once per call.
[[gnu::noinline]] CallValues& ThreadValues() { return threadValues; }
#endif

void Trim(std::string& text) {
  if (text.capacity() > kMaxSpareTextBytes) std::string().swap(text);
}

// The values of one call: the thread's kept ones when they are free, else values of its own.
class LentValues {
 public:
  LentValues() {
#if !defined(_WIN32)
    CallValues& kept = ThreadValues();
    if (!kept.lent) {
      kept.lent = true;
      values_ = &kept;
      return;
    }
#endif
    // On Windows a thread with thread-local objects to destroy holds a DLL loaded until the
    // thread exits, so FreeLibrary would leave the library's globals, and the registered server,
    // alive: each call has values of its own there.
    values_ = &own_.emplace();
  }
  ~LentValues() {
    if (own_) return;
    TicketSettings& settings = values_->settings;
    std::string* const texts[] = {&values_->input,
                                  &values_->output,
                                  &settings.jobId,
                                  &settings.jobName,
                                  &settings.media.sizeName,
                                  &settings.media.mediaType,
                                  &settings.outputBin,
                                  &settings.pageRanges,
                                  &settings.coverStock.mediaType,
                                  &settings.insertPages,
                                  &settings.insertStock.mediaType,
                                  &settings.customerName,
                                  &settings.customerJobId,
                                  &settings.deadline,
                                  &settings.operatorNote};
    // One test of the total in the usual case; only a large one is looked at text by text.
    std::size_t kept = 0;
    for (const std::string* text : texts) kept += text->capacity();
    if (kept > kMaxSpareTextBytes)
      for (std::string* text : texts) Trim(*text);
    values_->lent = false;
  }
  LentValues(const LentValues&) = delete;
  LentValues& operator=(const LentValues&) = delete;

  CallValues& operator*() const { return *values_; }

 private:
  std::optional<CallValues> own_;
  CallValues* values_;
};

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

StreamPtr JdfEncoderSessionStub::ReceiveEncodeTicket(StreamPtr& request, const HandlerPtr& handler) {
  LentValues lent;
  std::string& input = (*lent).input;
  TicketSettings& settings = (*lent).settings;
  std::string& output = (*lent).output;
  ValueCodec<std::string>::DecodeInto(request, input, handler);
  TicketSettingsMarshaller::DecodeInto(request, settings, handler);
  output.clear();
  // Handed back before the implementation runs, which may take long; moved, as it is not
  // touched again.
  handler->Free(std::move(request));

  // A stub made for an empty session answers as a session that refuses every ticket.
  const bool succeeded = implementation ? implementation->encodeTicket(input, settings, output) : false;

  StreamPtr reply = handler->Allocate(
      MessageSize({ValueCodec<bool>::SizeOf(succeeded), ValueCodec<std::string>::SizeOf(output)}));
  ValueCodec<bool>::Encode(reply, succeeded, handler);
  ValueCodec<std::string>::Encode(reply, output, handler);
  return reply;
}

}  // namespace quorl::iface::mervalox
