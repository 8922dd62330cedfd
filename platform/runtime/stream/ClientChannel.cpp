// One channel of a client's connection: the calls on it, told apart by call id.
#include "ClientChannel.h"

#include <algorithm>

#include "ClientConnection.h"
#include "FrameWriter.h"

namespace quorl::ipc::stream {

ClientChannel::ClientChannel(ClientConnection& connection, std::unique_ptr<Channel> channel,
                             const Settings& settings)
    : connection_(connection), channel_(std::move(channel)), reader_(settings.limits.maxFrameBytes, false) {}

ClientChannel::Outcome ClientChannel::Call(std::uint64_t callId, const ByteStream& request, Deadline deadline,
                                           std::shared_ptr<ByteStream>& reply) {
  Waiter self;
  self.callId = callId;
  bool leadsNow = false;
  {
    std::lock_guard lock(mutex_);
    if (lost_) return Outcome::kLost;
    waiters_.push_back(&self);
    // Alone on the channel with no late reply owed, the caller leads from the start: no reply can
    // come that it would leave unread while it writes.
    if (!leading_ && waiters_.size() == 1 && late_.empty()) {
      leading_ = true;
      self.writing = false;
      leadsNow = true;
    }
  }
  const IoResult written = [&] {
    std::lock_guard lock(writeMutex_);
    return WriteFrame(*channel_, {request.Size(), wire::FrameKind::Request, callId}, &request, deadline);
  }();
  if (written.status != IoStatus::kDone) {
    // Part of the frame may be out: the channel cannot carry another.
    connection_.Lose(written.status == IoStatus::kTimedOut ? connection_.TimeoutText()
                     : written.status == IoStatus::kFailed ? "cannot send a request: " + written.error
                                                           : "the server closed the connection");
    std::lock_guard lock(mutex_);
    LeaveLocked(self, leadsNow);
    return Outcome::kLost;
  }
  Outcome outcome = Outcome::kLost;
  if (leadsNow) {
    outcome = Lead(self, deadline);
    if (outcome == Outcome::kReply) reply = std::move(self.reply);
    return outcome;
  }
  // The leader's role goes only to a caller whose frame is out: one still writing would not read,
  // and a server blocked on a reply nobody reads would not take the rest of its frame.
  std::unique_lock lock(mutex_);
  self.writing = false;
  // The leader may have handed this call its reply while its write was still returning: then
  // there is nothing left to read for it.
  if (!leading_ && !self.done) {
    leading_ = true;
    self.lead = true;
  }
  for (;;) {
    if (self.lead) {
      self.lead = false;
      lock.unlock();
      outcome = Lead(self, deadline);
      break;
    }
    if (!self.wake) self.wake.emplace();
    self.wake->wait_until(lock, deadline, [&] { return self.done || self.lead || lost_; });
    if (self.lead && !self.done) continue;
    LeaveLocked(self, false);
    outcome = self.done ? Ended(self) : lost_ ? Outcome::kLost : Outcome::kTimedOut;
    break;
  }
  if (outcome == Outcome::kReply) reply = std::move(self.reply);
  return outcome;
}

ClientChannel::Outcome ClientChannel::Ended(Waiter& self) {
  if (self.noReply) return Outcome::kNoReply;
  return Outcome::kReply;
}

ClientChannel::Outcome ClientChannel::Lead(Waiter& self, Deadline deadline) {
  // Whole frames are handed over after every read, so the reader holds none when the role passes.
  std::string loss;
  for (;;) {
    std::size_t room = 0;
    std::uint8_t* at = reader_.Room(room);
    const IoResult read = channel_->ReadSome(at, room, deadline);
    if (read.status == IoStatus::kDone) {
      reader_.Commit(read.bytes);
      std::lock_guard lock(mutex_);
      if (!DeliverLocked(self, loss)) break;
      if (!self.done) continue;
      LeaveLocked(self, true);
      return Ended(self);
    }
    if (read.status == IoStatus::kTimedOut) {
      std::lock_guard lock(mutex_);
      LeaveLocked(self, true);
      return lost_ ? Outcome::kLost : Outcome::kTimedOut;
    }
    loss = read.status == IoStatus::kFailed ? read.error : "the server closed the connection";
    break;
  }
  connection_.Lose(loss);
  std::lock_guard lock(mutex_);
  LeaveLocked(self, true);
  return Outcome::kLost;
}

bool ClientChannel::DeliverLocked(Waiter& self, std::string& loss) {
  for (;;) {
    Frame frame;
    const wire::ParseStatus status = reader_.Next(frame, loss);
    if (status == wire::ParseStatus::Incomplete) return true;
    if (status == wire::ParseStatus::Invalid) {
      loss = "the server sent a malformed frame: " + loss;
      return false;
    }
    const std::uint64_t callId = frame.header.callId;
    // Most often the reply is the leader's own.
    Waiter* found = callId == self.callId && !self.done ? &self : nullptr;
    if (found == nullptr) {
      const auto other = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter* waiter) {
        return waiter->callId == callId && !waiter->done;
      });
      if (other != waiters_.end()) found = *other;
    }
    if (found == nullptr) {
      const auto gaveUp = std::find(late_.begin(), late_.end(), callId);
      if (gaveUp == late_.end()) {
        loss = "the server answered call " + std::to_string(callId) + ", which nobody waits for";
        return false;
      }
      late_.erase(gaveUp);  // the reply of a call that gave up: dropped, and its channel is free again
      busy.fetch_sub(1);
      continue;
    }
    Waiter& waiter = *found;
    waiter.reply = std::move(frame.payload);  // empty for no reply
    waiter.noReply = frame.header.kind == wire::FrameKind::NoReply;
    waiter.done = true;
    // Under the lock: the waiter lives on its caller's stack, which may leave once it sees `done`.
    if (&waiter != &self) Wake(waiter);
  }
}

void ClientChannel::LeaveLocked(Waiter& self, bool leading) {
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  if (!self.done && !lost_) {
    late_.push_back(self.callId);
    busy.fetch_add(1);  // lowered as the late reply comes; the caller lowers its own count
  }
  if (!leading) return;
  for (Waiter* waiter : waiters_)
    if (!waiter->done && !waiter->writing) {
      waiter->lead = true;
      Wake(*waiter);
      return;
    }
  leading_ = false;
}

void ClientChannel::Wake(Waiter& waiter) {
  // One that has not made its `wake` yet looks at what it waits for before it waits.
  if (waiter.wake) waiter.wake->notify_one();
}

void ClientChannel::Lose() {
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    for (Waiter* waiter : waiters_) Wake(*waiter);
  }
  channel_->Shutdown();
}

std::size_t ClientChannel::Waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quorl::ipc::stream
