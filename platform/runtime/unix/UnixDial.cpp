// Connecting to a service on POSIX: its socket in the runtime directory, by a deadline.
#include <cerrno>

#include "../stream/Handshake.h"
#include "../stream/Stream.h"
#include "RuntimeDirectory.h"

namespace quorl::ipc::stream {

std::optional<Stream> Dial(asio::io_context& io, const std::string& serviceName, Deadline deadline,
                           Failure& failure) {
  if (auto problem = unix_socket::CheckServiceName(serviceName)) {
    failure = {FailureKind::kOther, *problem};
    return std::nullopt;
  }
  const std::string path = unix_socket::SocketPathOf(unix_socket::RuntimeDirectoryPath(), serviceName);
  if (auto problem = unix_socket::CheckSocketPathLength(path)) {
    failure = {FailureKind::kUnusableDirectory, *problem};
    return std::nullopt;
  }
  Stream stream(io);
  std::error_code error;
  stream.open(asio::local::stream_protocol(), error);
  if (error) {
    failure = {FailureKind::kOther, "cannot make a socket: " + error.message()};
    return std::nullopt;
  }
  bool done = false;
  stream.async_connect(asio::local::stream_protocol::endpoint(path), [&](const std::error_code& e) {
    error = e;
    done = true;
  });
  const std::string hint = " (is the server of " + serviceName + " running?)";
  if (!RunUntil(io, stream, done, deadline)) {
    failure = {FailureKind::kTimedOut,
               "the server at " + path + " did not take the connection in time" + hint};
    return std::nullopt;
  }
  if (error == asio::error::not_found || error.value() == ENOENT) {
    failure = {FailureKind::kNoServer, "no socket at " + path + hint};
  } else if (error == asio::error::connection_refused) {
    failure = {FailureKind::kNotAnswering, "nobody accepts on the stale socket " + path + hint};
  } else if (error) {
    failure = {FailureKind::kOther, "cannot connect to " + path + ": " + error.message()};
  } else {
    return stream;
  }
  return std::nullopt;
}

}  // namespace quorl::ipc::stream
