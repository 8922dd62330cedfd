// A channel over one connected named-pipe end: overlapped reads and writes, each waited for by
// the thread that started it, with a deadline; and the zero-byte read it waits on while parked.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../stream/Channel.h"

namespace quorl::ipc::named_pipe {

// Bytes one ReadFile or WriteFile is given at most: a larger part is written in pieces, so that
// the system never locks more of a caller's buffer than this at once.
inline constexpr std::size_t kLargestIoBytes = 1024 * 1024;
// A pipe write takes one buffer: the parts of a gathered write of at most this many bytes in all
// (a frame's header and a small payload) are joined and go out in one write; larger ones are
// written in turn.
inline constexpr std::size_t kJoinBytes = 16 * 1024;

// The longest single wait: the Windows waits take milliseconds as a DWORD, INFINITE among them. A
// deadline further off is waited for in turns.
inline constexpr DWORD kLongestWaitMs = INFINITE - 1;

// The time left to `deadline` for a Windows wait: INFINITE for Deadline::max(), else rounded up
// and at most kLongestWaitMs.
DWORD MillisecondsTo(stream::Deadline deadline);

// Every read and write is overlapped, with an event of the channel's own for each direction, and
// waited for (WaitForMultipleObjects) together with the channel's shutdown event by the time left
// to its deadline. One that ends by its deadline or by `Shutdown` is cancelled (CancelIoEx) and its
// completion awaited (GetOverlappedResult) before the call returns: no read or write outlives the
// call that started it, so a thread that ends leaves nothing pending that the system could end
// with it. The one I/O that outlives its call is a parked channel's zero-byte read, started by the
// park's thread and completing to the park's port (PipePark): a `Shutdown` cancels it, and the
// channel, held by the park, lives and keeps its pipe open until the park has taken that read's
// packet off the port. Every read and write sets the low bit of its event handle, so that on a
// pipe tied to a port it queues no packet there.
class PipeChannel final : public stream::Channel {
 public:
  // Takes `pipe`, a connected pipe end opened for overlapped I/O, byte mode. Empty, with `error`
  // set and `pipe` closed, when the channel's events cannot be made.
  static std::unique_ptr<PipeChannel> Adopt(HANDLE pipe, std::string& error);

  ~PipeChannel() override;
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  stream::IoResult ReadSome(void* data, std::size_t size, stream::Deadline deadline) override;
  stream::IoResult WriteAll(std::span<const stream::ConstBuffer> parts, stream::Deadline deadline) override;
  // Wakes a read or write under way; the pipe is closed, so that the other end sees the channel
  // end, as soon as no read or write of this channel uses it any more.
  void Shutdown() override;
  // Also holds the peer's process open (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION) for the
  // channel's life, so that its pid names no other process while the channel lives.
  std::optional<std::string> CheckPeer(stream::Side side, std::string& peer) override;
  // {pid, 0} once CheckPeer has the peer's process open.
  stream::ProcessKey PeerProcess() const override;

  // For PipePark. Ties the pipe to completion port `port` with `key`, once: a pipe is tied to the
  // first port it is parked on for good, and another is refused (ERROR_INVALID_PARAMETER). 0 when
  // it is tied, or shut down already, else the system's error.
  DWORD TieTo(HANDLE port, ULONG_PTR key);
  // For PipePark, on its thread: starts a zero-byte read with `overlapped` on the tied pipe, whose
  // packet comes to the port when bytes are there (at once if they already are; they stay in the
  // pipe), when the peer hangs up, or when the read is cancelled. 0 when the read is under way,
  // else the error it failed with, and no packet comes: ERROR_OPERATION_ABORTED once shut down.
  // `overlapped` must stay valid until the packet comes.
  DWORD StartParkedRead(OVERLAPPED& overlapped);
  // For PipePark, once the parked read's packet is taken off the port. True when the channel has
  // been shut down meanwhile.
  bool EndParkedRead();
  // For PipePark: cancels the parked read, if one is under way; its packet still comes.
  void CancelParkedRead();

 private:
  // How one overlapped operation ended.
  struct Outcome {
    enum class End { kDone, kTimedOut, kShutDown, kError } end = End::kDone;
    DWORD bytes = 0;  // moved, also when it was cancelled
    DWORD code = 0;   // kError: the system's error
  };

  PipeChannel(HANDLE pipe, HANDLE readEvent, HANDLE writeEvent, HANDLE shutdownEvent);

  // Starts ReadFile (`write` false) or WriteFile of `size` bytes at `data` and waits for it.
  Outcome Run(bool write, void* data, DWORD size, stream::Deadline deadline);
  stream::IoResult WriteOne(const void* data, std::size_t size, stream::Deadline deadline);
  stream::IoResult Result(const Outcome& outcome, std::size_t moved, const char* what) const;

  // A read, a write, a peer check or a parked read takes the pipe for its duration; false once
  // shut down.
  bool Enter();
  void Leave();
  void LeaveLocked();

  HANDLE pipe_;
  const HANDLE readEvent_;
  const HANDLE writeEvent_;
  const HANDLE shutdownEvent_;        // manual reset: set once, by Shutdown
  std::vector<std::uint8_t> joined_;  // the writer's: small parts joined into one write

  std::atomic<DWORD> peerPid_{0};  // 0 until CheckPeer holds the peer's process
  HANDLE peerProcess_ = nullptr;   // the peer's process, held open; CheckPeer's thread's

  std::mutex mutex_;  // guards what follows, and `pipe_` once shut down
  int users_ = 0;     // reads, writes, peer checks and a parked read under way
  bool shutDown_ = false;
  HANDLE port_ = nullptr;          // the port the pipe is tied to, once parked
  OVERLAPPED* parked_ = nullptr;   // the parked read under way
  std::uint8_t parkedBuffer_ = 0;  // the zero-byte read's buffer, never written
};

}  // namespace quorl::ipc::named_pipe
