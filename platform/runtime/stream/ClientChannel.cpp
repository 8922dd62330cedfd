// One channel of a client's connection: one call at a time, written, then read until its reply.
#include "ClientChannel.h"

#include "ClientConnection.h"
#include "FrameWriter.h"

namespace quorl::ipc::stream {

ClientChannel::ClientChannel(ClientConnection& connection, std::unique_ptr<Channel> channel,
                             const Settings& settings)
    : connection_(connection), channel_(std::move(channel)), reader_(settings.limits.maxFrameBytes, false) {}

// One deadline covers settling an earlier call, writing this request and reading its answer.
// `reply` is set only when the outcome is kReply.
ClientChannel::Outcome ClientChannel::Call(std::uint64_t callId, const ByteStream& request, Deadline deadline,
                                           std::shared_ptr<ByteStream>& reply) {
  Frame frame;
  // A call that timed out is still owed an answer, which comes before this one's. If call 7 timed
  // out, call 8 first reads and discards the answer to 7; if that does not come by the deadline, 8
  // is never sent and `late_` stays 7. Zero means nothing is owed, so a call id must not be 0.
  if (late_ != 0) {
    const Outcome settled = ReadUntil(late_, deadline, frame);
    if (settled != Outcome::kReply) return settled;
    late_ = 0;
  }
  const IoResult written =
      WriteFrame(*channel_, {request.Size(), wire::FrameKind::Request, callId}, &request, deadline);
  if (written.status != IoStatus::kDone) {
    // Part of the frame may be out: the channel cannot carry another.
    return Lost(written.status == IoStatus::kTimedOut ? connection_.TimeoutText()
                : written.status == IoStatus::kFailed ? "cannot send a request: " + written.error
                                                      : "the server closed the connection");
  }
  const Outcome outcome = ReadUntil(callId, deadline, frame);
  // The request went out whole, so the channel stays usable once this answer has been read.
  if (outcome == Outcome::kTimedOut) late_ = callId;
  if (outcome != Outcome::kReply) return outcome;
  if (frame.header.kind == wire::FrameKind::NoReply) return Outcome::kNoReply;
  reply = std::move(frame.payload);
  return Outcome::kReply;
}

// A deadline of now takes only what has already arrived, without waiting. False means the answer
// is still owed or the connection was lost while reading.
bool ClientChannel::Settle() {
  Frame frame;
  if (late_ != 0 && ReadUntil(late_, Clock::now(), frame) == Outcome::kReply) late_ = 0;
  return late_ == 0;
}

ClientChannel::Outcome ClientChannel::ReadUntil(std::uint64_t callId, Deadline deadline, Frame& frame) {
  for (;;) {
    // Bytes already buffered are parsed before more are read, since waiting on the channel for a
    // frame already held could time out.
    const wire::ParseStatus status = reader_.Next(frame, error_);
    if (status == wire::ParseStatus::Complete) {
      // Replies come in the order of their calls, and a channel carries one call after another.
      if (frame.header.callId == callId) return Outcome::kReply;
      return Lost("the server answered call " + std::to_string(frame.header.callId) +
                  ", which nobody waits for");
    }
    if (status == wire::ParseStatus::Invalid) return Lost("the server sent a malformed frame: " + error_);
    std::size_t room = 0;
    std::uint8_t* at = reader_.Room(room);
    const IoResult read = channel_->ReadSome(at, room, deadline);
    if (read.status == IoStatus::kDone) {
      reader_.Commit(read.bytes);
      continue;
    }
    if (read.status == IoStatus::kTimedOut) return Outcome::kTimedOut;
    return Lost(read.status == IoStatus::kFailed ? read.error : "the server closed the connection");
  }
}

ClientChannel::Outcome ClientChannel::Lost(const std::string& reason) {
  connection_.Lose(reason);
  return Outcome::kLost;
}

}  // namespace quorl::ipc::stream
