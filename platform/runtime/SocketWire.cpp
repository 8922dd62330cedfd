// The stream transport's wire: frame headers and the hellos of both sides, encoded and parsed.
#include "quorl/ipc/SocketWire.h"

#include <algorithm>
#include <cstring>

namespace quorl::ipc::wire {
namespace {

constexpr std::uint8_t kClientMagic[4] = {'M', 'V', 'X', 'C'};
constexpr std::uint8_t kServerMagic[4] = {'M', 'V', 'X', 'S'};
constexpr std::uint8_t kAccept = 0;
constexpr std::uint8_t kRefuse = 1;

std::uint16_t LoadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t LoadU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadU32(p)) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}

void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void StoreU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void StoreU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void AppendU64(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  std::uint8_t raw[8];
  StoreU64(raw, value);
  bytes.insert(bytes.end(), raw, raw + 8);
}

std::vector<std::uint8_t> WithHead(const std::uint8_t (&magic)[4], std::uint16_t version,
                                   const std::vector<std::uint8_t>& body) {
  // Made at its whole size: growing it by an insert also trips a false -Warray-bounds in
  // optimised g++ 12 builds.
  std::vector<std::uint8_t> bytes(kHelloHeadSize + body.size());
  std::memcpy(bytes.data(), magic, 4);
  StoreU16(bytes.data() + 4, version);
  StoreU16(bytes.data() + 6, static_cast<std::uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), bytes.begin() + kHelloHeadSize);
  return bytes;
}

// Reads the head common to both hellos. Complete: `version` and `bodySize` are set and the
// whole hello is present.
template <typename T>
bool ReadHead(const std::uint8_t* data, std::size_t size, const std::uint8_t (&magic)[4], const char* side,
              HelloResult<T>& result, std::size_t& bodySize) {
  const std::size_t known = size < 4 ? size : 4;
  if (known > 0 && std::memcmp(data, magic, known) != 0) {
    result.status = ParseStatus::Invalid;
    result.error = std::string("not a mervalox ") + side + " hello (bad magic)";
    return false;
  }
  if (size < kHelloHeadSize) return false;
  result.hello.version = LoadU16(data + 4);
  bodySize = LoadU16(data + 6);
  if (bodySize > kMaxHelloBody) {
    result.status = ParseStatus::Invalid;
    result.error = std::string(side) + " hello body of " + std::to_string(bodySize) + " bytes exceeds the " +
                   std::to_string(kMaxHelloBody) + "-byte limit";
    return false;
  }
  if (size < kHelloHeadSize + bodySize) return false;
  result.status = ParseStatus::Complete;
  result.consumed = kHelloHeadSize + bodySize;
  return true;
}

// Bounds-checked reading of a hello body.
class BodyReader {
 public:
  BodyReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool U8(std::uint8_t& out) {
    if (offset_ + 1 > size_) return false;
    out = data_[offset_++];
    return true;
  }
  bool U64(std::uint64_t& out) {
    if (8 > size_ - offset_) return false;
    out = LoadU64(data_ + offset_);
    offset_ += 8;
    return true;
  }
  bool Text(std::size_t length, std::string& out) {
    if (length > size_ - offset_) return false;
    out.assign(reinterpret_cast<const char*>(data_ + offset_), length);
    offset_ += length;
    return true;
  }
  bool AtEnd() const { return offset_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

template <typename T>
HelloResult<T> Invalid(std::string error) {
  HelloResult<T> result;
  result.status = ParseStatus::Invalid;
  result.error = std::move(error);
  return result;
}

}  // namespace

std::array<std::uint8_t, kFrameHeaderSize> EncodeFrameHeader(const FrameHeader& header) {
  std::array<std::uint8_t, kFrameHeaderSize> bytes{};
  StoreU32(bytes.data(), header.payloadLength);
  bytes[4] = static_cast<std::uint8_t>(header.kind);
  StoreU64(bytes.data() + 8, header.callId);
  return bytes;
}

namespace {

// Why the whole header `result` holds is invalid; out of line, so that a valid header's parse
// builds no text and keeps no room for one.
[[gnu::noinline]] void RefuseFrameHeader(FrameHeaderResult& result, const std::uint8_t* data,
                                         std::uint32_t maxPayloadBytes, bool expectRequest) {
  const std::uint8_t kind = data[4];
  const std::uint32_t length = result.header.payloadLength;
  result.status = ParseStatus::Invalid;
  if (data[5] != 0 || data[6] != 0 || data[7] != 0)
    result.error = "frame header has reserved bytes set";
  else if (kind < static_cast<std::uint8_t>(FrameKind::Request) ||
           kind > static_cast<std::uint8_t>(FrameKind::NoReply))
    result.error = "frame of unknown kind " + std::to_string(kind);
  else if ((result.header.kind == FrameKind::Request) != expectRequest)
    result.error = expectRequest ? "a client sent a reply frame" : "a server sent a request frame";
  else if (length > maxPayloadBytes)
    result.error = "frame of " + std::to_string(length) + " bytes exceeds the " +
                   std::to_string(maxPayloadBytes) + "-byte limit";
  else
    result.error = "a no-reply frame carries " + std::to_string(length) + " bytes";
}

}  // namespace

FrameHeaderResult ParseFrameHeader(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayloadBytes,
                                   bool expectRequest) {
  // Every path returns `result` itself, so that it is built in the caller's place, not copied.
  FrameHeaderResult result;
  if (size < kFrameHeaderSize) return result;
  result.header.payloadLength = LoadU32(data);
  result.header.callId = LoadU64(data + 8);
  const std::uint8_t kind = data[4];
  result.header.kind = static_cast<FrameKind>(kind);
  const bool valid = data[5] == 0 && data[6] == 0 && data[7] == 0 &&
                     kind >= static_cast<std::uint8_t>(FrameKind::Request) &&
                     kind <= static_cast<std::uint8_t>(FrameKind::NoReply) &&
                     (result.header.kind == FrameKind::Request) == expectRequest &&
                     result.header.payloadLength <= maxPayloadBytes &&
                     (result.header.kind != FrameKind::NoReply || result.header.payloadLength == 0);
  if (valid)
    result.status = ParseStatus::Complete;
  else
    RefuseFrameHeader(result, data, maxPayloadBytes, expectRequest);
  return result;
}

std::vector<std::uint8_t> EncodeClientHello(const ClientHello& hello, std::string* error) {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::vector<std::uint8_t>{};
  };
  if (hello.serviceName.size() > 255) return fail("service name is longer than 255 bytes");
  if (hello.moduleList.size() > kMaxModules)
    return fail("module list has " + std::to_string(hello.moduleList.size()) + " names, more than " +
                std::to_string(kMaxModules));
  std::vector<std::uint8_t> body;
  body.push_back(static_cast<std::uint8_t>(hello.serviceName.size()));
  body.insert(body.end(), hello.serviceName.begin(), hello.serviceName.end());
  body.push_back(static_cast<std::uint8_t>(hello.moduleList.size()));
  for (const std::string& module : hello.moduleList) {
    if (module.size() > 255)
      return fail("module name '" + module.substr(0, 32) + "...' is longer than 255 bytes");
    body.push_back(static_cast<std::uint8_t>(module.size()));
    body.insert(body.end(), module.begin(), module.end());
  }
  AppendU64(body, hello.joinToken);
  if (body.size() > kMaxHelloBody)
    return fail("client hello of " + std::to_string(body.size()) + " bytes is too long");
  return WithHead(kClientMagic, hello.version, body);
}

std::vector<std::uint8_t> EncodeServerHello(const ServerHello& hello) {
  std::vector<std::uint8_t> body;
  if (hello.accepted) {
    body.push_back(kAccept);
    const std::size_t count = hello.moduleIds.size() < kMaxModules ? hello.moduleIds.size() : kMaxModules;
    body.push_back(static_cast<std::uint8_t>(count));
    body.insert(body.end(), hello.moduleIds.begin(),
                hello.moduleIds.begin() + static_cast<std::ptrdiff_t>(count));
    AppendU64(body, hello.token);
  } else {
    body.push_back(kRefuse);
    const std::size_t length =
        hello.reason.size() < kMaxHelloBody - 1 ? hello.reason.size() : kMaxHelloBody - 1;
    body.insert(body.end(), hello.reason.begin(), hello.reason.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return WithHead(kServerMagic, hello.version, body);
}

HelloResult<ClientHello> ParseClientHello(const std::uint8_t* data, std::size_t size) {
  HelloResult<ClientHello> result;
  std::size_t bodySize = 0;
  if (!ReadHead(data, size, kClientMagic, "client", result, bodySize)) return result;
  if (result.hello.version != kProtocolVersion) return result;

  BodyReader body(data + kHelloHeadSize, bodySize);
  std::uint8_t length = 0;
  std::uint8_t count = 0;
  if (!body.U8(length) || !body.Text(length, result.hello.serviceName) || !body.U8(count))
    return Invalid<ClientHello>("client hello is cut short");
  if (count > kMaxModules)
    return Invalid<ClientHello>("client hello names " + std::to_string(count) + " modules, more than " +
                                std::to_string(kMaxModules));
  for (std::uint8_t i = 0; i < count; ++i) {
    std::string module;
    if (!body.U8(length) || !body.Text(length, module))
      return Invalid<ClientHello>("client hello is cut short");
    result.hello.moduleList.push_back(std::move(module));
  }
  if (!body.U64(result.hello.joinToken)) return Invalid<ClientHello>("client hello is cut short");
  if (!body.AtEnd()) return Invalid<ClientHello>("client hello has bytes after its connection token");
  return result;
}

HelloResult<ServerHello> ParseServerHello(const std::uint8_t* data, std::size_t size) {
  HelloResult<ServerHello> result;
  std::size_t bodySize = 0;
  if (!ReadHead(data, size, kServerMagic, "server", result, bodySize)) return result;
  if (result.hello.version != kProtocolVersion) return result;

  BodyReader body(data + kHelloHeadSize, bodySize);
  std::uint8_t verdict = 0;
  if (!body.U8(verdict)) return Invalid<ServerHello>("server hello is cut short");
  if (verdict == kRefuse) {
    result.hello.accepted = false;
    body.Text(bodySize - 1, result.hello.reason);
    return result;
  }
  if (verdict != kAccept)
    return Invalid<ServerHello>("server hello has unknown verdict " + std::to_string(verdict));
  std::uint8_t count = 0;
  if (!body.U8(count)) return Invalid<ServerHello>("server hello is cut short");
  result.hello.accepted = true;
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t id = 0;
    if (!body.U8(id)) return Invalid<ServerHello>("server hello is cut short");
    result.hello.moduleIds.push_back(id);
  }
  if (!body.U64(result.hello.token)) return Invalid<ServerHello>("server hello is cut short");
  if (!body.AtEnd()) return Invalid<ServerHello>("server hello has bytes after its connection token");
  return result;
}

}  // namespace quorl::ipc::wire
