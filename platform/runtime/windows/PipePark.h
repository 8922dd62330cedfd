// Where a service's idle pipes wait with no thread of theirs: a zero-byte read on each, completing
// to one I/O completion port that one thread of the park's own waits on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "../stream/Channel.h"

namespace quorl::ipc::named_pipe {

// The park's thread starts every parked read itself, so that no read outlives the thread that
// started it (under Wine such a read can end with its thread), and takes every packet off the
// port: a read that completes (bytes have come; they stay in the pipe for the channel's next read)
// wakes its channel with kReadable; one that fails (the peer hung up, ERROR_BROKEN_PIPE) or is
// cancelled (the channel's `Shutdown`, the park's `Close`) with kClosed. One port and one thread
// serve any number of pipes, where a registered wait would cost a thread per 63 handles. A pipe,
// once parked, stays tied to this park's port: parking it on another park fails.
class PipePark final : public stream::Park {
 public:
  // The port and the park's thread. Empty, with `error` saying why, when either cannot be had.
  static std::unique_ptr<PipePark> Open(std::string& error);

  ~PipePark() override;
  PipePark(const PipePark&) = delete;
  PipePark& operator=(const PipePark&) = delete;

  // `channel` must be a PipeChannel. Hands it to the park's thread, which starts its read.
  bool Add(const std::shared_ptr<stream::Channel>& channel, Wake wake, std::string& error) override;
  // Cancels every parked read and wakes each channel as its packet comes, then ends the thread.
  // A cancelled pipe read completes at once, so this waits for no peer.
  void Close() override;

  // Completions of parked reads taken off the port so far, and packets that came there from no
  // parked read (none should: every other read and write of a pipe keeps off the port).
  std::uint64_t ReadCompletions() const { return readCompletions_.load(); }
  std::uint64_t StrayPackets() const { return strayPackets_.load(); }

 private:
  struct Parked;

  explicit PipePark(HANDLE port);
  static unsigned __stdcall ThreadMain(void* park);
  void Run();
  void Start(Parked* parked);
  // Runs the wake of `parked`, no longer parked, and lets go of it.
  void Deliver(Parked* parked, Event event);

  const HANDLE port_;
  HANDLE thread_ = nullptr;  // joined by Close

  std::mutex closeMutex_;  // one Close waits for the thread; a concurrent one waits for it

  std::mutex mutex_;  // guards what follows
  bool closing_ = false;
  // Every channel handed over and not yet woken: its read started or still to be.
  std::unordered_set<Parked*> parked_;

  // The park's thread's.
  bool closed_ = false;  // the Close packet came: reads are cancelled, none is started
  std::atomic<std::uint64_t> readCompletions_{0};
  std::atomic<std::uint64_t> strayPackets_{0};
};

}  // namespace quorl::ipc::named_pipe
