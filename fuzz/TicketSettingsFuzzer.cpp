// Feeds arbitrary bytes to TicketSettingsMarshaller::Decode, as the session stub does with the
// tail of an encodeTicket request. A ticket that decodes must have consumed exactly the bytes its
// layout version gives it and encode back to them: in the current layout byte for byte; in the
// first, which lacks the booklet byte, as those bytes with the booklet byte (0) added. Anything
// else must be refused with TicketSettingsError, never with another error or a read outside the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

using quorl::iface::pallondra::TicketSettings;
using quorl::iface::pallondra::TicketSettingsError;
using quorl::iface::pallondra::TicketSettingsMarshaller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stream = mervalox::fuzz::StreamOf(data, size);
  TicketSettings settings;
  try {
    settings = TicketSettingsMarshaller::Decode(stream, nullptr);
  } catch (const TicketSettingsError&) {
    return 0;
  }
  const std::uint32_t consumed = stream->ReadOffset();
  const auto encodedSize = static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(settings));
  auto again = quorl::ipc::ByteStream::Create(encodedSize);
  TicketSettingsMarshaller::Encode(again, settings, nullptr);
  FUZZ_REQUIRE(again->Size() == encodedSize);

  std::vector<std::uint8_t> expected(data, data + consumed);
  // Layout 4 of a ticket that is not perfect-bound re-encodes as layout 3, without its tail.
  constexpr std::size_t kLayout4Tail = 1 + 8;
  if (data[0] == TicketSettingsMarshaller::kLayoutVersion && !settings.perfectBound &&
      settings.spineWidthPoints == 0) {
    FUZZ_REQUIRE(expected.size() > kLayout4Tail);
    expected.resize(expected.size() - kLayout4Tail);
    expected[0] = TicketSettingsMarshaller::kLayoutVersionBeforePerfectBinding;
  }
  if (data[0] < TicketSettingsMarshaller::kLayoutVersionBeforePerfectBinding) {
    // An older layout re-encodes as the current one: layout 1 gains the booklet byte before the
    // two last texts, and both gain the defaults of layout 3's fields at the end.
    FUZZ_REQUIRE(data[0] == 1 || data[0] == 2);
    if (data[0] == 1) {
      FUZZ_REQUIRE(!settings.booklet);
      const std::size_t tail = 4 + settings.outputBin.size() + 4 + settings.pageRanges.size();
      FUZZ_REQUIRE(tail < expected.size());
      expected.insert(expected.end() - static_cast<std::ptrdiff_t>(tail), 0);
    }
    const TicketSettings defaults;
    FUZZ_REQUIRE(settings.numberUp == defaults.numberUp && settings.cover == defaults.cover &&
                 settings.priority == defaults.priority && settings.insertPages.empty());
    // The defaults of layout 3's fields, as the encoding of a default ticket ends with them.
    const std::size_t defaultSize = static_cast<std::size_t>(TicketSettingsMarshaller::SizeOf(defaults));
    auto plain = quorl::ipc::ByteStream::Create(static_cast<std::uint32_t>(defaultSize));
    TicketSettingsMarshaller::Encode(plain, defaults, nullptr);
    constexpr std::size_t kLayout3Tail = 80;
    expected.insert(expected.end(), plain->Data() + defaultSize - kLayout3Tail, plain->Data() + defaultSize);
    expected[0] = TicketSettingsMarshaller::kLayoutVersionBeforePerfectBinding;
  }
  FUZZ_REQUIRE(expected.size() == encodedSize);
  FUZZ_REQUIRE(std::memcmp(again->Data(), expected.data(), encodedSize) == 0);
  return 0;
}
