// The client end of a connection: the channels it opens as its calls overlap.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Channel.h"
#include "ClientChannel.h"
#include "RecordRate.h"
#include "Settings.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::stream {

// Many threads may `Send` at once, and no call waits behind another. A caller takes an idle
// channel (the one it called on last first), found without a lock; if none is idle it opens one
// for itself (its hello names the connection's token, so the server joins it to this connection),
// up to MERVALOX_CHANNELS_PER_CONNECTION. When the connection can have no further channel (at that
// cap, after the server refused one, or when opening one failed), the caller waits, in the order
// callers came, for the first of the connection's channels to come free, by its call's deadline.
// A caller alone on its channel writes and reads on its own thread: one write and one blocking
// read a call.
//
// A call nested into the same service from one of its requests (ServingThread) that would have
// to wait fails at once with a record naming MERVALOX_CHANNELS_PER_CONNECTION: the channel it
// would wait for may be its own request's. A failed attempt to open a channel is tried again by a
// later call; after the server refused one, no channel is asked for during kRefusalBackoff. The
// records of channels not had and of nested calls are written at most once a second each.
//
// Every wait of a call ends at its deadline, MERVALOX_CALL_TIMEOUT_MS after it began: a call past
// it returns an empty reply alone, with a record, and the connection goes on; its channel serves
// again once the late reply has come and been dropped (cleared by callers that look for a
// channel; when every channel owes one and none is taken, the first caller in line reads for it
// on one of them, by its own deadline, before it writes). When the connection is lost (the server
// went away, sent a malformed frame, a channel failed) every waiting and every later call returns
// an empty reply at once. A request the server answered with no reply returns an empty reply too,
// with a record naming its object and method, and the connection goes on.
class ClientConnection final : public ConnectionBase {
 public:
  // The most channels a connection may have: the largest MERVALOX_CHANNELS_PER_CONNECTION.
  static constexpr std::size_t kMostChannels = Settings::kMostChannelsPerConnection;
  // How long no further channel is asked for after the server refused one.
  static constexpr std::chrono::seconds kRefusalBackoff{1};

  // Opens the first channel to `serviceName` and does its handshake, both by
  // MERVALOX_HANDSHAKE_TIMEOUT_MS and by MERVALOX_CALL_TIMEOUT_MS. Returns empty, with `failure`
  // set, if not.
  static std::shared_ptr<ClientConnection> Open(const std::string& serviceName,
                                                const std::vector<std::string>& moduleList,
                                                const Settings& settings, Failure& failure);

  ClientConnection(std::string serviceName, std::vector<std::string> moduleList, const Settings& settings);
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

  // For channels: the connection is lost, for `reason`; written as a record once.
  void Lose(const std::string& reason);
  std::string TimeoutText() const;
  // Callers waiting in line for a channel, for tests.
  std::size_t Waiting() const { return waiting_.load(); }

 private:
  // What a channel is doing; changed by compare-and-swap, so that one caller alone takes it.
  enum class State : std::uint8_t {
    kIdle,   // free for the next call
    kTaken,  // a caller's, for its call (or to clear what it owes)
    kOwing,  // free, but the reply to a call that gave up is still to come
  };
  // Each on the heap and on cache lines of its own (64 bytes), as each caller writes the state of
  // its own channel and its reader: slots side by side would have threads that call on different
  // channels write one cache line.
  struct alignas(64) Slot {
    Slot(ClientConnection& connection, std::unique_ptr<Channel> opened, const Settings& settings, State first)
        : state(first), channel(connection, std::move(opened), settings) {}
    std::atomic<State> state;
    ClientChannel channel;
  };
  // A caller waiting for a channel to come free.
  struct Waiter {
    std::condition_variable handed;
    std::size_t slot = kMostChannels;  // the channel handed to it; kMostChannels: none yet
  };

  // Dials a channel and greets the server with `token_` (0: the first), by `deadline`.
  std::unique_ptr<Channel> OpenChannel(std::uint64_t& token, Deadline deadline, Failure& failure);
  // The channel a call goes on, taken; kMostChannels with `outcome` saying why (kTimedOut, kLost)
  // when there is none by `deadline`.
  std::size_t Take(Deadline deadline, ClientChannel::Outcome& outcome);
  // `Take` past the channel this thread called on last.
  [[gnu::noinline]] std::size_t TakeAnother(Deadline deadline, ClientChannel::Outcome& outcome);
  // An idle channel, taken; kMostChannels if none.
  std::size_t TakeIdle();
  // Opens one more channel and takes it; kMostChannels when it cannot be had.
  std::size_t AddChannel(Deadline deadline);
  // Waits in line for a channel to come free by `deadline`.
  std::size_t Wait(Deadline deadline, ClientChannel::Outcome& outcome);
  // Gives a taken channel back; a caller waiting for one gets it.
  void Give(std::size_t slot);
  // `Give` while callers wait, or of a channel that owes a late reply.
  [[gnu::noinline]] void GiveInTurn(std::size_t slot);
  // Clears the late replies that have come and hands what is free to the callers waiting.
  [[gnu::noinline]] void HandOut();
  // Clears the late replies that have come on the channels that owe one, making them idle.
  void Settle();
  // Hands channels that are free to the callers waiting, first come first; under `mutex_`.
  void HandOutLocked();
  // Hands the taken channel `slot` to the first caller waiting; under `mutex_`, with one waiting.
  void HandLocked(std::size_t slot);

  const std::string serviceName_;
  const Settings settings_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> lost_{false};
  std::uint64_t token_ = 0;  // set once by `Open`

  // Only ever added to, under `mutex_`, and published by `count_`: a caller finds an idle channel
  // without a lock, and its channel outlives its call.
  std::array<std::unique_ptr<Slot>, kMostChannels> slots_;
  std::atomic<std::size_t> count_{0};
  // Callers in `waiters_` or about to be: a channel given back while there are none goes idle
  // with no lock taken.
  std::atomic<std::size_t> waiting_{0};

  std::mutex mutex_;  // guards what follows, and the adding of channels
  std::deque<Waiter*> waiters_;
  std::size_t opening_ = 0;           // channels being opened
  Clock::time_point refusedUntil_{};  // no channel is asked for before then
  RecordRate noChannelRecords_{1};    // a further channel not opened: one record a second
  RecordRate nestedRecords_{1};       // nested calls that found no channel: one record a second
};

}  // namespace quorl::ipc::stream
