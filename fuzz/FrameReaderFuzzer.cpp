// Feeds arbitrary bytes through a socket to the transport's FrameReader, which cuts what a peer
// sends into frames. The first byte picks the direction (bit 0: the reader reads requests) and
// how the bytes are cut into writes (bits 1-2: 1, 7, 64 or all bytes at a time). Beyond the
// sanitizers, a finding is a frame sequence, or a verdict, that differs from what parsing the
// whole byte string header by header gives.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FrameIo.h"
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

struct Socket {
  int ends[2] = {-1, -1};
  Socket() {
    FUZZ_REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
    FUZZ_REQUIRE(fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0);
  }
  ~Socket() {
    for (int fd : ends)
      if (fd >= 0) close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool readsRequests = data[0] & 1;
  constexpr std::size_t kChunks[] = {1, 7, 64, 1u << 16};
  const std::size_t chunk = kChunks[(data[0] >> 1) & 3];
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;
  const Expected expected = ParseWhole(bytes, count, readsRequests);

  Socket socket;
  unix_socket::FrameReader reader(kMaxPayload, readsRequests);
  std::vector<unix_socket::Frame> frames;
  bool invalid = false;
  std::size_t written = 0;
  std::size_t read = 0;
  bool ended = false;
  mervalox::fuzz::QuietRecords quiet;

  while (!invalid && !ended) {
    if (written < count) {
      const std::size_t n = std::min(chunk, count - written);
      FUZZ_REQUIRE(write(socket.ends[1], bytes + written, n) == static_cast<ssize_t>(n));
      written += n;
    } else if (socket.ends[1] >= 0) {
      close(socket.ends[1]);
      socket.ends[1] = -1;
    }
    // Read until the socket is empty, taking every frame as soon as it is whole.
    for (;;) {
      const ssize_t got = reader.ReadOnce(socket.ends[0]);
      if (got < 0) {
        FUZZ_REQUIRE(errno == EAGAIN || errno == EWOULDBLOCK);
        break;
      }
      if (got == 0) {
        // The end of the stream, and only once every byte was written and read.
        FUZZ_REQUIRE(socket.ends[1] < 0 && read == count);
        ended = true;
        break;
      }
      read += static_cast<std::size_t>(got);
      unix_socket::Frame frame;
      std::string error;
      wire::ParseStatus status;
      while ((status = reader.Next(frame, error)) == wire::ParseStatus::Complete)
        frames.push_back(std::move(frame));
      if (status == wire::ParseStatus::Invalid) {
        FUZZ_REQUIRE(!error.empty());
        invalid = true;
        break;
      }
    }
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
