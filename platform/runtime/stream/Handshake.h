// The hellos that set up a connection: the server's verdict on a client's, and the client's side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Stream.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {

// Why a server refuses `hello`, or nothing: another protocol version, another service, other
// modules, or a token (a connection has one socket; a token asks to join a connection).
std::optional<std::string> RefusalOf(const wire::ClientHello& hello, const std::string& serviceName,
                                     const std::vector<std::string>& moduleList);

// The server's hello accepting a client of `moduleCount` modules.
std::vector<std::uint8_t> AcceptingHello(std::size_t moduleCount);
// The server's hello refusing a client for `reason`.
std::vector<std::uint8_t> RefusingHello(const std::string& reason);

// Sends the client's hello on `stream` and reads the server's answer by `deadline`, running `io`
// (the calling thread must be its only runner). True when the server accepted with the module
// ids the client expects; else false with `failure` set (kRefused, kLost, kTimedOut, kOther).
// Reads no byte past the server's hello.
bool ClientHandshake(asio::io_context& io, Stream& stream, const std::string& serviceName,
                     const std::vector<std::string>& moduleList, Deadline deadline, Failure& failure);

// Runs `io` on this thread until `done` or `deadline`. False at the deadline, with every pending
// operation of `stream` cancelled and run.
bool RunUntil(asio::io_context& io, Stream& stream, const bool& done, Deadline deadline);

}  // namespace quorl::ipc::stream
