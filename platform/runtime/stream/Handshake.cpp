// The hellos that set up a channel: the server's verdict on a client's, and the client's side.
#include "Handshake.h"

#include <algorithm>

#include "FrameWriter.h"

namespace quorl::ipc::stream {
namespace {

std::string Join(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text + "]";
}

}  // namespace

std::optional<std::string> RefusalOf(const wire::ClientHello& hello, const std::string& serviceName,
                                     const std::vector<std::string>& moduleList) {
  if (hello.version != wire::kProtocolVersion)
    return "the client speaks runtime protocol version " + std::to_string(hello.version) +
           ", this server version " + std::to_string(wire::kProtocolVersion) +
           " (use the same runtime on both sides)";
  if (hello.serviceName != serviceName)
    return "this server serves " + serviceName + ", not " + hello.serviceName;
  if (hello.moduleList != moduleList)
    return "module lists differ: the client has " + Join(hello.moduleList) + ", the server " +
           Join(moduleList) + " (build both sides from the same interface version)";
  return std::nullopt;
}

std::vector<std::uint8_t> AcceptingHello(std::size_t moduleCount, std::uint64_t token) {
  wire::ServerHello hello{wire::kProtocolVersion, true, {}, {}, token};
  // The ids ConnectionBase gives: the n-th module (from 0) has id n + 1.
  for (std::size_t i = 0; i < moduleCount; ++i) hello.moduleIds.push_back(static_cast<std::uint8_t>(i + 1));
  return wire::EncodeServerHello(hello);
}

std::vector<std::uint8_t> RefusingHello(const std::string& reason) {
  return wire::EncodeServerHello({wire::kProtocolVersion, false, {}, reason, 0});
}

bool ClientHandshake(Channel& channel, const std::string& serviceName,
                     const std::vector<std::string>& moduleList, std::uint64_t& token, Deadline deadline,
                     Failure& failure) {
  std::string error;
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, serviceName, moduleList, token}, &error);
  if (hello.empty()) {
    failure = {FailureKind::kOther, error};
    return false;
  }
  // A hello fits an empty channel's buffer. A server that refuses at once may close before it has
  // read it, so its answer is read even when the write failed: it says why.
  const IoResult written = WriteBytes(channel, hello, deadline);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[256];
  wire::HelloResult<wire::ServerHello> answer;
  for (;;) {
    answer = wire::ParseServerHello(bytes.data(), bytes.size());
    if (answer.status != wire::ParseStatus::Incomplete) break;
    // Never more than the hello can still need, so nothing behind it is taken here.
    std::size_t whole = wire::kHelloHeadSize;
    if (bytes.size() >= wire::kHelloHeadSize) whole += bytes[6] | (static_cast<std::size_t>(bytes[7]) << 8);
    const std::size_t want = std::min(sizeof chunk, whole - bytes.size());
    const IoResult read = channel.ReadSome(chunk, want, deadline);
    if (read.status == IoStatus::kTimedOut) {
      failure = {FailureKind::kTimedOut,
                 written.status == IoStatus::kTimedOut
                     ? "the server did not take the handshake in time (is it stopped or overloaded?)"
                     : "the server did not answer the handshake in time (is it stopped or overloaded?)"};
      return false;
    }
    if (read.status != IoStatus::kDone) {
      failure = {FailureKind::kLost, read.status == IoStatus::kClosed
                                         ? "the server closed the connection during the handshake"
                                         : "the handshake failed: " + read.error};
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + read.bytes);
  }
  if (answer.status == wire::ParseStatus::Complete && answer.consumed != bytes.size()) {
    answer.status = wire::ParseStatus::Invalid;
    answer.error = "the server sent bytes after its hello";
  }
  if (answer.status == wire::ParseStatus::Invalid) {
    failure = {FailureKind::kOther, "the server answered the handshake wrongly: " + answer.error};
    return false;
  }
  if (answer.hello.version != wire::kProtocolVersion) {
    failure = {FailureKind::kRefused, "the server speaks runtime protocol version " +
                                          std::to_string(answer.hello.version) + ", this client version " +
                                          std::to_string(wire::kProtocolVersion) +
                                          " (use the same runtime on both sides)"};
    return false;
  }
  if (!answer.hello.accepted) {
    failure = {FailureKind::kRefused, "the server refused: " + answer.hello.reason};
    return false;
  }
  if (written.status != IoStatus::kDone) {
    failure = {FailureKind::kLost,
               "cannot send the handshake: " +
                   (written.status == IoStatus::kFailed ? written.error : "the channel closed")};
    return false;
  }
  bool idsMatch = answer.hello.moduleIds.size() == moduleList.size();
  for (std::size_t i = 0; idsMatch && i < moduleList.size(); ++i)
    idsMatch = answer.hello.moduleIds[i] == i + 1;
  if (!idsMatch) {
    failure = {FailureKind::kRefused, "the server numbers the modules differently"};
    return false;
  }
  if (token != 0 && answer.hello.token != token) {
    failure = {FailureKind::kRefused, "the server put the channel into another connection"};
    return false;
  }
  token = answer.hello.token;
  return true;
}

}  // namespace quorl::ipc::stream
