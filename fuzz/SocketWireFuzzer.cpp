// Feeds arbitrary bytes to the socket transport's pure parsers: the frame header, the client's
// hello (which a server reads from anyone who connects) and the server's hello. The first byte
// picks the parser (and, for frames, the direction). Beyond the sanitizers, a finding is a
// verdict that a shorter or longer view of the same bytes contradicts, or a parsed value that
// does not encode back to the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "quorl/ipc/SocketWire.h"

namespace {

using namespace quorl::ipc::wire;

constexpr std::uint32_t kMaxPayload = 1u << 20;

bool SameBytes(const std::uint8_t* data, const std::vector<std::uint8_t>& encoded, std::size_t n) {
  return encoded.size() == n && std::memcmp(encoded.data(), data, n) == 0;
}

void FrameHeaderParse(const std::uint8_t* data, std::size_t size, bool expectRequest) {
  const FrameHeaderResult result = ParseFrameHeader(data, size, kMaxPayload, expectRequest);
  FUZZ_REQUIRE((result.status == ParseStatus::Incomplete) == (size < kFrameHeaderSize));
  if (result.status == ParseStatus::Invalid) FUZZ_REQUIRE(!result.error.empty());
  if (result.status != ParseStatus::Complete) return;
  FUZZ_REQUIRE(result.header.payloadLength <= kMaxPayload);
  FUZZ_REQUIRE((result.header.kind == FrameKind::Request) == expectRequest);
  if (result.header.kind == FrameKind::NoReply) FUZZ_REQUIRE(result.header.payloadLength == 0);
  const auto encoded = EncodeFrameHeader(result.header);
  FUZZ_REQUIRE(std::memcmp(encoded.data(), data, kFrameHeaderSize) == 0);
}

// A hello's verdict on every prefix of its bytes: Incomplete while bytes are missing, unless
// the part already there is wrong.
template <typename Parse>
void RequirePrefixesAgree(const std::uint8_t* data, std::size_t consumed, Parse parse) {
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, kHelloHeadSize - 1, kHelloHeadSize, consumed - 1}) {
    if (cut >= consumed) continue;
    FUZZ_REQUIRE(parse(data, cut).status == ParseStatus::Incomplete);
  }
}

void ClientHelloParse(const std::uint8_t* data, std::size_t size) {
  const HelloResult<ClientHello> result = ParseClientHello(data, size);
  if (result.status == ParseStatus::Invalid) FUZZ_REQUIRE(!result.error.empty());
  if (result.status != ParseStatus::Complete) return;
  FUZZ_REQUIRE(result.consumed >= kHelloHeadSize && result.consumed <= size);
  FUZZ_REQUIRE(result.consumed <= kHelloHeadSize + kMaxHelloBody);
  RequirePrefixesAgree(data, result.consumed, ParseClientHello);
  // Bytes behind a whole hello are the frames that follow it: they change nothing.
  FUZZ_REQUIRE(ParseClientHello(data, result.consumed).consumed == result.consumed);
  if (result.hello.version != kProtocolVersion) return;
  FUZZ_REQUIRE(result.hello.moduleList.size() <= kMaxModules);
  std::string error;
  FUZZ_REQUIRE(SameBytes(data, EncodeClientHello(result.hello, &error), result.consumed));
}

void ServerHelloParse(const std::uint8_t* data, std::size_t size) {
  const HelloResult<ServerHello> result = ParseServerHello(data, size);
  if (result.status == ParseStatus::Invalid) FUZZ_REQUIRE(!result.error.empty());
  if (result.status != ParseStatus::Complete) return;
  FUZZ_REQUIRE(result.consumed >= kHelloHeadSize && result.consumed <= size);
  FUZZ_REQUIRE(result.consumed <= kHelloHeadSize + kMaxHelloBody);
  RequirePrefixesAgree(data, result.consumed, ParseServerHello);
  FUZZ_REQUIRE(ParseServerHello(data, result.consumed).consumed == result.consumed);
  if (result.hello.version != kProtocolVersion) return;
  // The encoder sends at most kMaxModules ids; the parser takes what a peer sends.
  if (result.hello.moduleIds.size() <= kMaxModules)
    FUZZ_REQUIRE(SameBytes(data, EncodeServerHello(result.hello), result.consumed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      FrameHeaderParse(data + 1, size - 1, true);
      break;
    case 1:
      FrameHeaderParse(data + 1, size - 1, false);
      break;
    case 2:
      ClientHelloParse(data + 1, size - 1);
      break;
    case 3:
      ServerHelloParse(data + 1, size - 1);
      break;
  }
  return 0;
}
