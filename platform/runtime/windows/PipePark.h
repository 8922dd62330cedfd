// Where a service's idle pipes wait with no thread of theirs: a zero-byte read on each, completing
// to one I/O completion port that one thread of the park's own waits on.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
  // A cancelled pipe read completes at once, so this waits for no peer. From the park's own
  // thread (a wake that stops the service, or drops the last hold of it and so destroys the park)
  // it does not wait: the thread ends once that wake returns, and what it uses lives until then.
  void Close() override;

  // Completions of parked reads taken off the port so far, and packets that came there from no
  // parked read (none should: every other read and write of a pipe keeps off the port).
  std::uint64_t ReadCompletions() const;
  std::uint64_t StrayPackets() const;

 private:
  class State;  // the port and the parked channels, which the park's thread holds too

  explicit PipePark(std::shared_ptr<State> state);
  // The thread's body; `state` is a heap-held share of the state, which the thread then owns.
  static unsigned __stdcall RunThread(void* state);

  const std::shared_ptr<State> state_;
  std::mutex closeMutex_;    // one Close waits for the thread; a concurrent one waits for it
  HANDLE thread_ = nullptr;  // until a Close that waited for the thread
  DWORD threadId_ = 0;       // set once, by Open
};

}  // namespace quorl::ipc::named_pipe
