// Feeds arbitrary bytes to the transport's FrameReader, which cuts what a peer sends into frames.
// The first byte picks the direction (bit 0: the reader reads requests) and how the bytes are cut
// into reads (bits 1-2: 1, 7, 64 or all bytes at a time; a read never exceeds the room the reader
// offers). Beyond the sanitizers, a finding is a frame sequence, or a verdict, that differs from
// what parsing the whole byte string header by header gives, or a reader holding memory for a
// large frame before its room is granted (a reader of requests waits for that, as a server's does)
// or more than the frame's own payload after.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "FuzzSupport.h"
#include "quorl/ipc/SocketWire.h"

namespace {

using namespace quorl::ipc;
using mervalox::fuzz::Bytes;

constexpr std::uint32_t kMaxPayload = 1u << 20;

struct Expected {
  std::vector<std::pair<wire::FrameHeader, Bytes>> frames;
  bool invalid = false;
};

Expected ParseWhole(const std::uint8_t* data, std::size_t size, bool readsRequests) {
  Expected expected;
  std::size_t at = 0;
  for (;;) {
    const wire::FrameHeaderResult header =
        wire::ParseFrameHeader(data + at, size - at, kMaxPayload, readsRequests);
    if (header.status == wire::ParseStatus::Invalid) expected.invalid = true;
    if (header.status != wire::ParseStatus::Complete) break;
    const std::size_t whole = wire::kFrameHeaderSize + header.header.payloadLength;
    if (size - at < whole) break;
    expected.frames.emplace_back(header.header, Bytes(data + at + wire::kFrameHeaderSize, data + at + whole));
    at += whole;
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool readsRequests = data[0] & 1;
  constexpr std::size_t kChunks[] = {1, 7, 64, 1u << 16};
  const std::size_t chunk = kChunks[(data[0] >> 1) & 3];
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;
  const Expected expected = ParseWhole(bytes, count, readsRequests);

  // A server's reader (of requests) waits for room before it makes a large frame's memory, as the
  // budget grants it; a client's makes it at once.
  const bool waitsForRoom = readsRequests;
  stream::FrameReader reader(kMaxPayload, readsRequests, waitsForRoom);
  std::vector<stream::Frame> frames;
  bool invalid = false;
  std::size_t fed = 0;
  mervalox::fuzz::QuietRecords quiet;

  while (!invalid && fed < count) {
    if (const std::uint32_t waiting = reader.AwaitingRoom(); waiting > 0) {
      // Nothing of the frame is held while it waits; then the budget grants its room.
      FUZZ_REQUIRE(reader.HeldBytes() == 0);
      reader.MakeRoom();
    }
    std::size_t room = 0;
    std::uint8_t* at = reader.Room(room);
    FUZZ_REQUIRE(room > 0);
    const std::size_t n = std::min({chunk, count - fed, room});
    std::memcpy(at, bytes + fed, n);
    reader.Commit(n);
    fed += n;
    stream::Frame frame;
    std::string error;
    wire::ParseStatus status;
    while ((status = reader.Next(frame, error)) == wire::ParseStatus::Complete) {
      frames.push_back(std::move(frame));
    }
    if (status == wire::ParseStatus::Invalid) {
      FUZZ_REQUIRE(!error.empty());
      invalid = true;
    }
    // A frame's memory is its own payload's, and no more: none beside its stream.
    FUZZ_REQUIRE(reader.HeldBytes() <= reader.LargePayloadLength());
  }

  FUZZ_REQUIRE(invalid == expected.invalid);
  FUZZ_REQUIRE(frames.size() == expected.frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& [header, payload] = expected.frames[i];
    FUZZ_REQUIRE(frames[i].header.kind == header.kind && frames[i].header.callId == header.callId &&
                 frames[i].header.payloadLength == header.payloadLength);
    const Bytes got = frames[i].payload ? mervalox::fuzz::BytesOf(*frames[i].payload) : Bytes{};
    FUZZ_REQUIRE(got == payload);
  }
  return 0;
}
