// The hellos that set up a channel: the server's verdict on a client's, and the client's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Channel.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {

// Why a server refuses `hello`, or nothing: another protocol version, another service, other
// modules. Whether its token names a live connection is the service's to say.
std::optional<std::string> RefusalOf(const wire::ClientHello& hello, const std::string& serviceName,
                                     const std::vector<std::string>& moduleList);

// The server's hello accepting a channel of `moduleCount` modules into the connection `token`.
std::vector<std::uint8_t> AcceptingHello(std::size_t moduleCount, std::uint64_t token);
// The server's hello refusing a channel for `reason`.
std::vector<std::uint8_t> RefusingHello(const std::string& reason);

// Sends the client's hello on `channel`, with `token` (0 for a new connection, else the one the
// channel joins), and reads the server's answer by `deadline`. True when the server accepted with
// the module ids the client expects, with `token` set to the connection's; else false with
// `failure` set (kRefused, kLost, kTimedOut, kOther). Reads no byte past the server's hello.
bool ClientHandshake(Channel& channel, const std::string& serviceName,
                     const std::vector<std::string>& moduleList, std::uint64_t& token, Deadline deadline,
                     Failure& failure);

}  // namespace quorl::ipc::stream
