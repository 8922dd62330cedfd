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
//              user, asked on both sides), and which process it is (PeerProcess);
//   Park       where a service's idle channels wait for their next bytes with no thread of theirs;
//   StartThread, RandomToken  a thread with a stack of a given size, and connection tokens from
//              the system's random source.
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

// A peer process as a service counts what it holds: equal for two channels of one process, and
// never equal for two processes that are alive at once, nor for a process and a later one that the
// system gave the same pid.
struct ProcessKey {
  // 0: a process the system does not name to us (POSIX: one in another pid namespace). All such
  // peers count as one process.
  std::uint64_t pid = 0;
  // POSIX: the process's start time, in clock ticks since boot, which a reused pid does not share;
  // Windows: 0, since the channel holds a handle to the process, and a pid is not reused while a
  // handle to its process is open.
  std::uint64_t start = 0;

  bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& key) const noexcept {
    return static_cast<std::size_t>(key.pid * 0x9E3779B97F4A7C15ull ^ key.start);
  }
};

// One channel. One thread reads it and one thread writes it at a time (possibly two different
// threads at once); `Shutdown` may be called from any thread, at any time.
class Channel {
 public:
  virtual ~Channel() = default;

  // Reads what has arrived, at least one byte and at most `size`, waiting for it no later than
  // `deadline`; with a deadline already past it takes what has arrived without waiting. kClosed
  // once the other end closed or after `Shutdown`.
  virtual IoResult ReadSome(void* data, std::size_t size, Deadline deadline) = 0;

  // As `ReadSome`, waiting at most `wait` from now: how long a channel may stay idle is a span,
  // not a point in time, and a platform may keep it set between reads (POSIX: the socket's
  // receive timeout) rather than read the clock for each.
  virtual IoResult ReadWithin(void* data, std::size_t size, std::chrono::microseconds wait) {
    return ReadSome(data, size, Clock::now() + wait);
  }

  // Writes all of `parts`, in order, by `deadline`. A write that ends otherwise than kDone leaves
  // the channel unusable for further writes (part of a frame may be out).
  virtual IoResult WriteAll(std::span<const ConstBuffer> parts, Deadline deadline) = 0;

  // Ends the channel: a read or write under way returns kClosed promptly, and so does every later
  // one; the other end sees the channel closed. Safe to call more than once and concurrently with
  // reads and writes. Nothing of the channel's I/O outlives the read or write it belongs to, except
  // a parked channel's wait for bytes (Windows: a zero-byte read), which lives until the park has
  // taken its end.
  virtual void Shutdown() = 0;

  // Why the process at the other end may not be talked to, or nothing when it may (it runs as
  // this process's user). `peer` is set to a short name of that process for records ("pid 1234").
  virtual std::optional<std::string> CheckPeer(Side side, std::string& peer) = 0;

  // The process at the other end, as the last `CheckPeer` found it; {} before one, or when the
  // system names none.
  virtual ProcessKey PeerProcess() const { return {}; }
};

// Where a service's idle channels wait for their next bytes with no thread of theirs: POSIX, one
// epoll set; Windows, a zero-byte read on each pipe, completing to one I/O completion port. One
// thread of the park's own watches them all, and sleeps while nothing happens.
class Park {
 public:
  enum class Event {
    kReadable,  // bytes have come: the channel is to be served again
    kClosed,    // the peer hung up, the channel was shut down, or the park is closing
  };
  // Runs on the park's thread, once for each channel parked, after which the park lets go of the
  // channel and of `wake`. Must not block: it hands the channel on (to a thread, to a queue) or
  // tears it down.
  using Wake = std::function<void(Event)>;

  // Starts the park's thread. Empty, with `error` saying why, when it cannot.
  static std::unique_ptr<Park> Open(std::string& error);

  // Closes the park if it is not closed yet.
  virtual ~Park() = default;

  // `channel`, one of this platform's with no read or write under way, waits here until bytes
  // arrive or it closes; then its `wake` runs, once. Bytes that came before the call count: they
  // wake it at once. `Shutdown` of a parked channel wakes it with kClosed promptly. False, with
  // `error` saying why and `wake` not run, when the channel cannot be parked (it is then still the
  // caller's). Never throws for want of memory.
  virtual bool Add(const std::shared_ptr<Channel>& channel, Wake wake, std::string& error) = 0;

  // Wakes every channel still parked with kClosed, on the park's thread, and returns once the
  // thread has ended: no `wake` runs after. Later `Add`s return false. Safe to call more than
  // once, from any thread but the park's own.
  virtual void Close() = 0;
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

// Runs `body` on a new detached thread whose stack reserves `stackBytes` of address space (more
// under the sanitizers, whose frames are larger), of which the system commits only the pages the
// thread touches. False, with `error` saying why, when the system makes no thread; `body` is then
// destroyed without being run. Never throws.
bool StartThread(std::function<void()> body, std::size_t stackBytes, std::string& error);

// 64 bits from the system's random source (POSIX: getrandom; Windows: BCryptGenRandom), for the
// tokens that name connections. False, with `error` saying why, when the source fails.
bool RandomToken(std::uint64_t& token, std::string& error);

}  // namespace quorl::ipc::stream
