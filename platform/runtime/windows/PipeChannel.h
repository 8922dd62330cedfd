// A channel over one connected named-pipe end: overlapped reads and writes, each waited for by
// the thread that started it, with a deadline.
#pragma once

#include <windows.h>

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
// completion awaited (GetOverlappedResult) before the call returns: no I/O outlives the call that
// started it, so a thread that ends leaves nothing pending that the system could end with it.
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
  std::optional<std::string> CheckPeer(stream::Side side, std::string& peer) override;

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

  // A read, a write or a peer check takes the pipe for its duration; false once shut down.
  bool Enter();
  void Leave();

  HANDLE pipe_;
  const HANDLE readEvent_;
  const HANDLE writeEvent_;
  const HANDLE shutdownEvent_;        // manual reset: set once, by Shutdown
  std::vector<std::uint8_t> joined_;  // the writer's: small parts joined into one write

  std::mutex mutex_;  // guards what follows, and `pipe_` once shut down
  int users_ = 0;     // reads, writes and peer checks under way
  bool shutDown_ = false;
};

}  // namespace quorl::ipc::named_pipe
