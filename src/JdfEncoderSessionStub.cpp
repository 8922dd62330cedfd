#include "JdfEncoderSessionStub.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "Protocol.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettingsMarshaller;

namespace {

// The input and output texts of encodeTicket keep their buffers from one call to the next, so
// that texts of the usual sizes cost no allocation. A call takes a spare pair from one of a few
// slots, or makes one when all are taken (calls at once on many threads, or nested), and gives
// it back to a free slot, or drops it; buffers above the bound are not kept. Not thread-local:
// on Windows each thread with thread-local objects to destroy keeps the DLL loaded, so
// FreeLibrary would leave the library's globals, and the registered server, alive.
constexpr std::size_t kMaxSpareTextBytes = 64 * 1024;
constexpr std::size_t kSpareSlots = 16;
struct SpareTexts {
  std::string input;
  std::string output;
};

// Constant-initialised and trivially destructible, so a call that comes after the drain below
// (a late delivering thread at exit) still finds valid slots.
std::array<std::atomic<SpareTexts*>, kSpareSlots> spareSlots{};

// Frees the kept spares when the library is unloaded.
struct SpareSlotsDrain {
  ~SpareSlotsDrain() {
    for (auto& slot : spareSlots) delete slot.exchange(nullptr);
  }
} spareSlotsDrain;

std::unique_ptr<SpareTexts> TakeSpares() {
  for (auto& slot : spareSlots) {
    if (SpareTexts* spares = slot.exchange(nullptr, std::memory_order_acquire)) {
      return std::unique_ptr<SpareTexts>(spares);
    }
  }
  return std::make_unique<SpareTexts>();
}

void GiveBackSpares(std::unique_ptr<SpareTexts> spares) {
  for (auto& slot : spareSlots) {
    SpareTexts* empty = nullptr;
    if (slot.compare_exchange_strong(empty, spares.get(), std::memory_order_release,
                                     std::memory_order_relaxed)) {
      spares.release();
      return;
    }
  }
}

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
  std::unique_ptr<SpareTexts> spares = TakeSpares();
  SpareTexts& spare = *spares;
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
  GiveBackSpares(std::move(spares));
  return reply;
}

}  // namespace quorl::iface::mervalox
