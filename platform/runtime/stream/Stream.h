// The seam between the transport's platform-neutral core and each platform's half.
#pragma once

// The core runs on standalone Asio: one event loop, its timers and the stream below.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorl/ipc/Transport.h"

// The core (stream/) drives handshakes, frames, budgets, the service's event loop and client
// calls on one kind of object, `Stream`: a connected, full-duplex byte stream owned by an
// io_context. A platform supplies three jobs, one file each, and nothing else:
//
//   Listener   where a service lives and how its connections are accepted (POSIX: a socket file
//              in the runtime directory, with its stale-socket and lock-file rules; Windows: a
//              named pipe and its instances);
//   Dial       connecting to a service by a deadline;
//   CheckPeer  whether the process at the other end is one this process may talk to (the same
//              user, asked on both sides).
//
// Every function here is called on the io_context's threads or by the one thread that runs the
// io_context at that moment; none may block beyond the deadline it is given.
namespace quorl::ipc::stream {

#if defined(_WIN32)
using Stream = asio::windows::stream_handle;
#else
using Stream = asio::local::stream_protocol::socket;
#endif

using Clock = std::chrono::steady_clock;
// When a wait ends; Deadline::max() waits for ever.
using Deadline = Clock::time_point;

// Where a service is offered, and its accepting. Made by `Open`, used on the io_context it was
// opened with.
class Listener {
 public:
  // Called once per accepted stream, or with an error. After `Close` a pending accept completes
  // with asio::error::operation_aborted; the handler runs on the io_context.
  using AcceptHandler = std::function<void(const std::error_code& error, Stream stream)>;

  virtual ~Listener() = default;

  // Offers `serviceName` on `io`: claims the name (POSIX: prepares the runtime directory, takes
  // the lock file, replaces a stale socket, never a live one). Returns empty, with `failure`
  // saying why (kind and one line naming the place and what to do), when it cannot.
  static std::unique_ptr<Listener> Open(asio::io_context& io, const std::string& serviceName,
                                        Failure& failure);

  // Accepts the next connection and calls `handler` with it. One accept at a time.
  virtual void AsyncAccept(AcceptHandler handler) = 0;

  // Stops accepting and gives the name back, leaving nothing behind (POSIX: removes the socket
  // file and the lock file, if they are still this service's). Safe to call more than once.
  virtual void Close() = 0;

  // Where the service is, for records: a socket path or a pipe name.
  virtual const std::string& Address() const = 0;
};

// Connects a stream of `io` to the service `serviceName` by `deadline`, running `io` itself
// while it waits (the calling thread must be the only one running it). Returns empty, with
// `failure` saying why (kNoServer, kNotAnswering, kTimedOut, kWrongOwner, ...), when it cannot.
std::optional<Stream> Dial(asio::io_context& io, const std::string& serviceName, Deadline deadline,
                           Failure& failure);

// Which end of a connection asks `CheckPeer`.
enum class Side { kServer, kClient };

// Why the process at the other end of `stream` may not be talked to, or nothing when it may.
// `peer` is set to a short name of that process for records ("pid 1234"), when known.
std::optional<std::string> CheckPeer(Stream& stream, Side side, std::string& peer);

}  // namespace quorl::ipc::stream
