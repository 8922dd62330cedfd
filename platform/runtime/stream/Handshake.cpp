// The hellos that set up a connection: the server's verdict on a client's, and the client's side.
#include "Handshake.h"

#include <algorithm>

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
  if (hello.joinToken != 0)
    return "the hello names connection token " + std::to_string(hello.joinToken) +
           ", but a connection has one socket here (use the same runtime on both sides)";
  return std::nullopt;
}

std::vector<std::uint8_t> AcceptingHello(std::size_t moduleCount) {
  wire::ServerHello hello{wire::kProtocolVersion, true, {}, {}, 0};
  // The ids ConnectionBase gives: the n-th module (from 0) has id n + 1.
  for (std::size_t i = 0; i < moduleCount; ++i) hello.moduleIds.push_back(static_cast<std::uint8_t>(i + 1));
  return wire::EncodeServerHello(hello);
}

std::vector<std::uint8_t> RefusingHello(const std::string& reason) {
  return wire::EncodeServerHello({wire::kProtocolVersion, false, {}, reason, 0});
}

bool RunUntil(asio::io_context& io, Stream& stream, const bool& done, Deadline deadline) {
  while (!done) {
    if (io.stopped()) io.restart();
    if (deadline == Deadline::max()) {
      io.run_one();
    } else if (Clock::now() >= deadline || io.run_one_until(deadline) == 0) {
      if (done) break;
      if (Clock::now() < deadline) continue;
      std::error_code ignored;
      stream.cancel(ignored);
      while (!done) {
        if (io.stopped()) io.restart();
        io.run_one();
      }
      return false;
    }
  }
  return true;
}

bool ClientHandshake(asio::io_context& io, Stream& stream, const std::string& serviceName,
                     const std::vector<std::string>& moduleList, Deadline deadline, Failure& failure) {
  std::string error;
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, serviceName, moduleList, 0}, &error);
  if (hello.empty()) {
    failure = {FailureKind::kOther, error};
    return false;
  }
  // The hello is written while the answer is read: a server that refuses at once may close before
  // it has read the whole hello, and its answer says why.
  bool written = false;
  std::error_code writeError;
  asio::async_write(stream, asio::buffer(hello), [&](const std::error_code& e, std::size_t) {
    writeError = e;
    written = true;
  });
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[256];
  wire::HelloResult<wire::ServerHello> answer;
  std::error_code readError;
  for (;;) {
    answer = wire::ParseServerHello(bytes.data(), bytes.size());
    if (answer.status != wire::ParseStatus::Incomplete) break;
    // Never more than the hello can still need, so nothing behind it is taken here.
    std::size_t whole = wire::kHelloHeadSize;
    if (bytes.size() >= wire::kHelloHeadSize) whole += bytes[6] | (static_cast<std::size_t>(bytes[7]) << 8);
    const std::size_t want = std::min(sizeof chunk, whole - bytes.size());
    bool read = false;
    std::size_t got = 0;
    stream.async_read_some(asio::buffer(chunk, want), [&](const std::error_code& e, std::size_t n) {
      readError = e;
      got = n;
      read = true;
    });
    if (!RunUntil(io, stream, read, deadline)) {
      RunUntil(io, stream, written, Deadline::max());
      failure = {FailureKind::kTimedOut,
                 "the server did not answer the handshake in time (is it stopped or overloaded?)"};
      return false;
    }
    if (readError) {
      RunUntil(io, stream, written, Deadline::max());
      const bool closed = readError == asio::error::eof || readError == asio::error::connection_reset ||
                          readError == asio::error::broken_pipe;
      failure = {FailureKind::kLost, closed ? "the server closed the connection during the handshake"
                                            : "the handshake failed: " + readError.message()};
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (!RunUntil(io, stream, written, deadline)) {
    failure = {FailureKind::kTimedOut,
               "the server did not take the handshake in time (is it stopped or overloaded?)"};
    return false;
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
  if (writeError) {
    failure = {FailureKind::kLost, "cannot send the handshake: " + writeError.message()};
    return false;
  }
  bool idsMatch = answer.hello.moduleIds.size() == moduleList.size();
  for (std::size_t i = 0; idsMatch && i < moduleList.size(); ++i)
    idsMatch = answer.hello.moduleIds[i] == i + 1;
  if (!idsMatch) {
    failure = {FailureKind::kRefused, "the server numbers the modules differently"};
    return false;
  }
  return true;
}

}  // namespace quorl::ipc::stream
