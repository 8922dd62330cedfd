// The stream transport's wire: frame headers and hellos, as pure encoders and parsers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes the socket transport puts on a stream socket: a handshake each way when a connection
// is set up, then frames. Everything here is pure (bytes in, a verdict out) so that it can be
// tested against vectors and fuzzed without a socket. All numbers are little-endian.
namespace quorl::ipc::wire {

// Bumped whenever a peer of the older version could misread the newer bytes.
constexpr std::uint16_t kProtocolVersion = 1;

// --- Frames ---------------------------------------------------------------------------------
//
//   offset 0  u32  payload length in bytes (the header not counted)
//   offset 4  u8   kind (FrameKind)
//   offset 5  u8   three reserved bytes, zero
//   offset 8  u64  call id: chosen by the client for a request, echoed by the server's answer
//   offset 16      payload
constexpr std::size_t kFrameHeaderSize = 16;

enum class FrameKind : std::uint8_t {
  Request = 1,  // client to server: a whole request, its object id first
  Reply = 2,    // server to client: the reply to the request with the same call id
  NoReply = 3,  // server to client: the request was served and has no reply; payload empty
};

struct FrameHeader {
  std::uint32_t payloadLength = 0;
  FrameKind kind = FrameKind::Request;
  std::uint64_t callId = 0;
};

// The 16 bytes of `header`, its reserved bytes zero. Checks nothing: the caller's header is its own.
std::array<std::uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header);

enum class ParseStatus {
  Incomplete,  // more bytes are needed before a verdict
  Complete,    // `consumed` bytes make the value
  Invalid,     // the bytes can never make a valid value; `error` says why
};

struct FrameHeaderResult {
  ParseStatus status = ParseStatus::Incomplete;
  FrameHeader header;
  std::string error;
};

// Reads a frame header from the first `size` bytes of `data`. A header whose length exceeds
// `maxPayloadBytes`, whose kind is unknown or not `expected` for this direction, whose reserved
// bytes are set, or a NoReply frame with a payload, is Invalid. Needs exactly kFrameHeaderSize
// bytes; more are ignored.
FrameHeaderResult ParseFrameHeader(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayloadBytes,
                                   bool expectRequest);

// --- Handshake ------------------------------------------------------------------------------
//
// Each hello is an 8-byte head and a body:
//   offset 0  4 bytes  magic: "MVXC" from the client, "MVXS" from the server
//   offset 4  u16      runtime protocol version
//   offset 6  u16      body length in bytes, at most kMaxHelloBody
// Client body: u8 service-name length, the name; u8 module count; per module u8 length, name;
//              u64 connection token: 0 for a new connection, else the token of the connection
//              this socket joins as one more of its sockets.
// Server body: u8 verdict; accept (0): u8 count, then one u8 module id per client module, then
//              the u64 token of the connection; refuse (1): the reason, as text, to the end.
constexpr std::size_t kHelloHeadSize = 8;
constexpr std::size_t kMaxHelloBody = 4096;
constexpr std::size_t kMaxModules = 64;

struct ClientHello {
  std::uint16_t version = kProtocolVersion;
  std::string serviceName;
  std::vector<std::string> moduleList;
  std::uint64_t joinToken = 0;
};

struct ServerHello {
  std::uint16_t version = kProtocolVersion;
  bool accepted = false;
  std::vector<std::uint8_t> moduleIds;  // accepted: the id of each module the client named
  std::string reason;                   // refused: why
  std::uint64_t token = 0;              // accepted: names the connection for further sockets
};

// Empty for a hello that cannot be encoded (a name longer than 255 bytes, too many modules, a
// body above kMaxHelloBody); `error` then says why.
std::vector<std::uint8_t> EncodeClientHello(const ClientHello& hello, std::string* error);
// A server hello never fails: module ids beyond kMaxModules and a reason beyond the body's room
// are cut.
std::vector<std::uint8_t> EncodeServerHello(const ServerHello& hello);

template <typename T>
struct HelloResult {
  ParseStatus status = ParseStatus::Incomplete;
  std::size_t consumed = 0;
  T hello;
  std::string error;
};

// A hello of another protocol version parses as Complete with its `version`, whose body is not
// read, so that each side can say which versions met.
HelloResult<ClientHello> ParseClientHello(const std::uint8_t* data, std::size_t size);
HelloResult<ServerHello> ParseServerHello(const std::uint8_t* data, std::size_t size);

}  // namespace quorl::ipc::wire
