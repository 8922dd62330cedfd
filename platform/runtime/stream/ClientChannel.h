// One channel of a client's connection: one call at a time, written, then read until its reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Channel.h"
#include "FrameReader.h"
#include "Settings.h"
#include "quorl/ipc/ByteStream.h"

namespace quorl::ipc::stream {

class ClientConnection;

// A channel carries one call at a time, for the caller the connection handed it to: the caller
// writes its frame and blocks in the channel's read on its own thread, by the call's deadline,
// until its reply is there. One write and one read a call, and no other thread woken.
//
// A call past its deadline leaves its reply owed: it comes later, before any reply to a call made
// after it, and is dropped. The channel takes no new call until then (the connection hands it to
// nobody while it `Owes`), so no call is ever written behind one still running on the server.
// A malformed frame, a frame for another call, a write that did not finish or the channel closing
// loses the whole connection (ClientConnection::Lose, which records why).
//
// Not thread-safe: the caller the connection handed it to alone uses it, but for `Lose`.
class ClientChannel {
 public:
  enum class Outcome { kReply, kNoReply, kTimedOut, kLost };

  ClientChannel(ClientConnection& connection, std::unique_ptr<Channel> channel, const Settings& settings);

  // Sends `request` as call `callId` and waits for its answer by `deadline`; `reply` is set for
  // kReply. A late reply still owed is read and dropped first, by the same deadline (kTimedOut if
  // it does not come: nothing is written then). kLost once the connection is lost.
  Outcome Call(std::uint64_t callId, const ByteStream& request, Deadline deadline,
               std::shared_ptr<ByteStream>& reply);

  // Whether the reply to a call that gave up is still to come.
  bool Owes() const { return late_ != 0; }
  // Drops the late reply if it has come, without waiting for it (a read whose deadline has passed
  // takes what has arrived): true once nothing is owed.
  bool Settle();

  // The connection is lost: a read or write under way ends at once, and every later one.
  void Lose() { channel_->Shutdown(); }

 private:
  // Reads until the frame of `callId` is whole; kReply with `frame` set, kTimedOut at `deadline`,
  // kLost (the connection lost) for anything else.
  Outcome ReadUntil(std::uint64_t callId, Deadline deadline, Frame& frame);
  // Loses the connection for `reason`: kLost.
  [[gnu::noinline]] Outcome Lost(const std::string& reason);

  ClientConnection& connection_;
  const std::unique_ptr<Channel> channel_;
  FrameReader reader_;
  std::uint64_t late_ = 0;  // the call that gave up, whose reply is still to come; 0: none
  std::string error_;       // why the reader found a frame malformed
};

}  // namespace quorl::ipc::stream
