// The seam between the transport's platform-neutral core and each platform's half: channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorl/ipc/Transport.h"

// A connection is a set of channels. A channel is one connected, full-duplex byte stream: a
// Unix-domain socket on POSIX, one named-pipe instance on Windows. The core (stream/) reads and
// writes channels with blocking calls, each bounded by the deadline it names, from the thread
// that owns the channel; a platform supplies the channel itself and three jobs, and nothing else:
//
//   Listener   where a service lives and how its channels are accepted (POSIX: a socket file in
//              the runtime directory, with its stale-socket and lock-file rules; Windows: a
//              named pipe and its instances);
//   Dial       opening a channel to a service by a deadline;
//   CheckPeer  whether the process at the other end is one this process may talk to (the same
//              user, asked on both sides);
//   StartThread, RandomToken  a thread with a small stack, and connection tokens from the
//              system's random source.
//
// No function here waits beyond the deadline it is given, and none spins.
namespace quorl::ipc::stream {

using Clock = std::chrono::steady_clock;
// When a wait ends; Deadline::max() waits until the channel is shut down.
using Deadline = Clock::time_point;

// How a read, a write or an accept ended.
enum class IoStatus {
  kDone,      // the bytes moved (a read: at least one)
  kTimedOut,  // the deadline passed first; nothing of this call is left pending
  kClosed,    // the other end closed, or `Shutdown`/`Close` was called here
  kFailed,    // the system refused; `error` says why
};

struct IoResult {
  IoStatus status = IoStatus::kDone;
  std::size_t bytes = 0;  // moved by this call, also when it ended otherwise
  std::string error;      // kFailed: the system's reason
};

// Bytes to write, gathered.
struct ConstBuffer {
  const void* data = nullptr;
  std::size_t size = 0;
};

// Which end of a channel asks `CheckPeer`.
enum class Side { kServer, kClient };

// One channel. One thread reads it and one thread writes it at a time (possibly two different
// threads at once); `Shutdown` may be called from any thread, at any time.
class Channel {
 public:
  virtual ~Channel() = default;

  // Reads what has arrived, at least one byte and at most `size`, waiting for it no later than
  // `deadline`. kClosed once the other end closed or after `Shutdown`.
  virtual IoResult ReadSome(void* data, std::size_t size, Deadline deadline) = 0;

  // Writes all of `parts`, in order, by `deadline`. A write that ends otherwise than kDone leaves
  // the channel unusable for further writes (part of a frame may be out).
  virtual IoResult WriteAll(std::span<const ConstBuffer> parts, Deadline deadline) = 0;

  // Ends the channel: a read or write under way returns kClosed promptly, and so does every later
  // one; the other end sees the channel closed. Safe to call more than once and concurrently with
  // reads and writes. Nothing of the channel's I/O outlives the read or write it belongs to.
  virtual void Shutdown() = 0;

  // Why the process at the other end may not be talked to, or nothing when it may (it runs as
  // this process's user). `peer` is set to a short name of that process for records ("pid 1234").
  virtual std::optional<std::string> CheckPeer(Side side, std::string& peer) = 0;
};

// Where a service is offered, and its accepting.
class Listener {
 public:
  virtual ~Listener() = default;

  // Offers `serviceName`: claims the name (POSIX: prepares the runtime directory, takes the lock
  // file, replaces a stale socket, never a live one). Returns empty, with `failure` saying why
  // (kind and one line naming the place and what to do), when it cannot.
  static std::unique_ptr<Listener> Open(const std::string& serviceName, Failure& failure);

  // Waits for the next channel by `deadline`. Returns it, or empty with `result` saying why
  // (kTimedOut, kClosed after `Close`, kFailed with the reason: the accepting goes on after a
  // failure that concerns one client only, such as no descriptor left).
  virtual std::unique_ptr<Channel> Accept(Deadline deadline, IoResult& result) = 0;

  // Stops accepting and gives the name back, leaving nothing behind (POSIX: removes the socket
  // file and the lock file, if they are still this service's). An `Accept` under way returns
  // kClosed promptly. Safe to call more than once, from any thread.
  virtual void Close() = 0;

  // Where the service is, for records: a socket path or a pipe name.
  virtual const std::string& Address() const = 0;
};

// Opens a channel to the service `serviceName` by `deadline`. Returns empty, with `failure` saying
// why (kNoServer, kNotAnswering, kTimedOut, kWrongOwner, ...), when it cannot.
std::unique_ptr<Channel> Dial(const std::string& serviceName, Deadline deadline, Failure& failure);

// The stack of a thread made by `StartThread`: a service with a thousand channels keeps them
// within tens of MiB. What runs on it (the requests of a channel) must not need more.
inline constexpr std::size_t kThreadStackBytes = std::size_t{256} << 10;

// Runs `body` on a new detached thread with a stack of kThreadStackBytes (more under the
// sanitizers, whose frames are larger). False, with `error` saying why, when the system makes no
// thread; `body` is then destroyed without being run. Never throws for want of a thread.
bool StartThread(std::function<void()> body, std::string& error);

// 64 bits from the system's random source (POSIX: getrandom; Windows: BCryptGenRandom), for the
// tokens that name connections. False, with `error` saying why, when the source fails.
bool RandomToken(std::uint64_t& token, std::string& error);

}  // namespace quorl::ipc::stream
