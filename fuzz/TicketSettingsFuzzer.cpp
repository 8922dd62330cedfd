// Feeds arbitrary bytes to TicketSettingsMarshaller::Decode, as the session stub does with the
// tail of an encodeTicket request. A ticket that decodes must have consumed exactly its SizeOf
// bytes and encode back to them; anything else must be refused with TicketSettingsError, never
// with another error or a read outside the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  FUZZ_REQUIRE(consumed == static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(settings)));

  auto again = quorl::ipc::ByteStream::Create(consumed);
  TicketSettingsMarshaller::Encode(again, settings, nullptr);
  FUZZ_REQUIRE(again->Size() == consumed);
  FUZZ_REQUIRE(std::memcmp(again->Data(), data, consumed) == 0);
  return 0;
}
