// One channel of a client's connection: the calls on it, told apart by call id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Channel.h"
#include "FrameReader.h"
#include "Settings.h"
#include "quorl/ipc/ByteStream.h"

namespace quorl::ipc::stream {

class ClientConnection;

// A caller writes its frame, then waits for its reply as leader or follower: the caller that
// finds no leader reads the channel, hands each reply to the caller waiting for its call id,
// waking that caller alone, and once its own reply is there passes the role to a caller still
// waiting. A caller alone on its channel thus writes and blocks in the channel's read on its own
// thread, with the call's deadline, and wakes nobody.
//
// A call past its deadline fails alone: its id is kept until its late reply comes, which is then
// dropped, and the channel counts as busy until then. A malformed frame, a reply nobody waits for,
// a write that did not finish or the channel closing loses the whole connection.
class ClientChannel {
 public:
  enum class Outcome { kReply, kNoReply, kTimedOut, kLost };

  ClientChannel(ClientConnection& connection, std::unique_ptr<Channel> channel, const Settings& settings);

  // Sends `request` as call `callId` and waits for its answer by `deadline`; `reply` is set for
  // kReply. kLost after the connection was lost (the reason is recorded by the connection).
  Outcome Call(std::uint64_t callId, const ByteStream& request, Deadline deadline,
               std::shared_ptr<ByteStream>& reply);

  // The connection is lost: every call on the channel ends at once, now and later.
  void Lose();
  // Calls waiting for their reply.
  std::size_t Waiting();

  // Callers on the channel and late replies still owed; raised by the connection as it hands the
  // channel to a caller, lowered as calls end and late replies come.
  std::atomic<std::size_t> busy{0};

 private:
  struct Waiter {
    std::uint64_t callId = 0;
    // Made only once the caller is to wait for it: a caller that leads from the start, the
    // common case, never waits.
    std::optional<std::condition_variable> wake;
    bool done = false;
    bool noReply = false;
    bool writing = true;  // its frame is not out yet
    bool lead = false;    // asked to take the leader's role
    std::shared_ptr<ByteStream> reply;
  };

  // Reads as the leader until `self` is answered, its deadline passes or the connection is lost.
  Outcome Lead(Waiter& self, Deadline deadline);
  // Hands what the reader holds whole to their callers, waking all but `self`, the leader; false,
  // with `loss` saying why, when the connection is to be lost.
  bool DeliverLocked(Waiter& self, std::string& loss);
  // `self` leaves (answered or not), passing the leader's role on if it held it.
  void LeaveLocked(Waiter& self, bool leading);
  Outcome Ended(Waiter& self);
  // Wakes `waiter` if it waits; under the lock.
  static void Wake(Waiter& waiter);

  ClientConnection& connection_;
  const std::unique_ptr<Channel> channel_;
  FrameReader reader_;  // the leader's alone

  std::mutex writeMutex_;  // one frame at a time on the channel

  std::mutex mutex_;  // guards what follows, and is every waiter's `wake`'s
  std::vector<Waiter*> waiters_;
  std::vector<std::uint64_t> late_;  // calls that gave up, whose replies are still to come
  bool leading_ = false;
  bool lost_ = false;
};

}  // namespace quorl::ipc::stream
