// The client end of a connection: the channels it opens as its calls overlap.
#include "ClientConnection.h"

#include <algorithm>

#include "../RuntimeRecords.h"
#include "FrameTrace.h"
#include "Handshake.h"
#include "ServingThread.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ClientConnection";
constexpr const char* kSend = "quorl::ipc::stream::ClientConnection::Send";

// The channel this thread called on last, tried first: a caller that keeps to one channel keeps
// to one server thread, as a thread with a connection of its own does, and finds it idle at once.
struct LastChannel {
  const void* connection = nullptr;
  std::size_t index = 0;
};
thread_local LastChannel lastChannel;

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::Open(const std::string& serviceName,
                                                         const std::vector<std::string>& moduleList,
                                                         const Settings& settings, Failure& failure) {
  auto connection = std::make_shared<ClientConnection>(serviceName, moduleList, settings);
  std::uint64_t token = 0;
  std::unique_ptr<Channel> channel =
      connection->OpenChannel(token, Clock::now() + settings.callTimeout, failure);
  if (!channel) return nullptr;
  connection->token_ = token;
  connection->slots_[0] =
      std::make_unique<Slot>(*connection, std::move(channel), connection->settings_, State::kIdle);
  connection->count_ = 1;
  RuntimeTrace(kSource, __LINE__, "quorl::ipc::stream::ClientConnection::Open",
               "connected to service " + serviceName);
  return connection;
}

ClientConnection::ClientConnection(std::string serviceName, std::vector<std::string> moduleList,
                                   const Settings& settings)
    : ConnectionBase(false, std::move(moduleList), nullptr, settings.limits),
      serviceName_(std::move(serviceName)),
      settings_(settings) {}

ClientConnection::~ClientConnection() {
  RuntimeTrace(kSource, __LINE__, "quorl::ipc::stream::ClientConnection::~ClientConnection",
               "closed its connection to service " + serviceName_ + " (" + std::to_string(count_.load()) +
                   " channels)");
}

std::unique_ptr<Channel> ClientConnection::OpenChannel(std::uint64_t& token, Deadline deadline,
                                                       Failure& failure) {
  // Connecting is part of setting a channel up: it ends by the hello's deadline too.
  if (settings_.handshakeTimeout.count() > 0)
    deadline = std::min(deadline, Clock::now() + settings_.handshakeTimeout);
  std::unique_ptr<Channel> channel = Dial(serviceName_, deadline, failure);
  if (!channel) return nullptr;
  std::string peer;
  if (auto refusal = channel->CheckPeer(Side::kClient, peer)) {
    failure = {FailureKind::kWrongOwner, *refusal};
    return nullptr;
  }
  if (!ClientHandshake(*channel, serviceName_, ModuleList(), token, deadline, failure)) return nullptr;
  return channel;
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool /*wait*/) {
  if (request == nullptr || lost_.load(std::memory_order_relaxed)) return nullptr;
  const Deadline deadline = Clock::now() + settings_.callTimeout;
  const std::uint64_t callId = nextCallId_.fetch_add(1, std::memory_order_relaxed);
  // Only a trace or a record names the object and method.
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  if (settings_.frameTrace) RequestIds(request.get(), objectId, methodId);
  ClientChannel::Outcome outcome = ClientChannel::Outcome::kLost;
  std::shared_ptr<ByteStream> reply;
  const std::size_t slot = Take(deadline, outcome);
  if (slot != kMostChannels) {
    if (settings_.frameTrace) TraceFrame("client sends request", callId, objectId, methodId, request->Size());
    outcome = slots_[slot]->channel.Call(callId, *request, deadline, reply);
    Give(slot);
  }
  switch (outcome) {
    case ClientChannel::Outcome::kReply:
      if (settings_.frameTrace)
        TraceFrame("client receives reply", callId, objectId, methodId, reply->Size());
      return reply;
    case ClientChannel::Outcome::kNoReply:
      RequestIds(request.get(), objectId, methodId);
      if (settings_.frameTrace) TraceFrame("client receives no-reply", callId, objectId, methodId, 0);
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    "the service sent no reply to method " + std::to_string(methodId) + " of object " +
                        std::to_string(objectId));
      return nullptr;
    case ClientChannel::Outcome::kTimedOut:
      RequestIds(request.get(), objectId, methodId);
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    TimeoutText() + " (method " + std::to_string(methodId) + " of object " +
                        std::to_string(objectId) + " of service " + serviceName_ +
                        "); it returns no reply, and the connection goes on");
      return nullptr;
    case ClientChannel::Outcome::kLost:
      break;
  }
  return nullptr;
}

std::size_t ClientConnection::Take(Deadline deadline, ClientChannel::Outcome& outcome) {
  const LastChannel& last = lastChannel;
  if (last.connection == this && last.index < count_.load(std::memory_order_acquire)) {
    State idle = State::kIdle;
    if (slots_[last.index]->state.compare_exchange_strong(idle, State::kTaken)) return last.index;
  }
  return TakeAnother(deadline, outcome);
}

std::size_t ClientConnection::TakeAnother(Deadline deadline, ClientChannel::Outcome& outcome) {
  LastChannel& last = lastChannel;
  std::size_t slot = TakeIdle();
  if (slot == kMostChannels) {
    bool mayOpen = false;
    {
      std::lock_guard lock(mutex_);
      if (lost_) return kMostChannels;
      mayOpen = count_.load() + opening_ < std::min(settings_.channelsPerConnection, kMostChannels) &&
                Clock::now() >= refusedUntil_;
      if (mayOpen) ++opening_;
    }
    if (mayOpen) slot = AddChannel(deadline);
  }
  if (slot == kMostChannels) {
    // No further channel: one whose late reply has come will do, else the first to come free,
    // in turn with the callers already waiting.
    Settle();
    slot = Wait(deadline, outcome);
  }
  if (slot != kMostChannels) last = {this, slot};
  return slot;
}

std::size_t ClientConnection::TakeIdle() {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    State idle = State::kIdle;
    if (slots_[i]->state.compare_exchange_strong(idle, State::kTaken)) return i;
  }
  return kMostChannels;
}

std::size_t ClientConnection::AddChannel(Deadline deadline) {
  std::uint64_t token = token_;
  Failure failure;
  std::unique_ptr<Channel> opened = OpenChannel(token, deadline, failure);
  std::lock_guard lock(mutex_);
  --opening_;
  if (lost_) return kMostChannels;
  if (opened) {
    // Taken from the start, by its opener.
    const std::size_t at = count_.load();
    slots_[at] = std::make_unique<Slot>(*this, std::move(opened), settings_, State::kTaken);
    count_.store(at + 1, std::memory_order_release);
    RuntimeTrace(
        kSource, __LINE__, "quorl::ipc::stream::ClientConnection::AddChannel",
        "opened channel " + std::to_string(at + 1) + " of its connection to service " + serviceName_);
    return at;
  }
  const Clock::time_point now = Clock::now();
  const bool refused = failure.kind == FailureKind::kRefused;
  if (refused) refusedUntil_ = now + kRefusalBackoff;
  std::string note;
  if (noChannelRecords_.Allow(note))
    RuntimeRecord(
        kev_warning, kSource, __LINE__, "quorl::ipc::stream::ClientConnection::AddChannel",
        "service " + serviceName_ + " gave no further channel to a connection: " + failure.reason +
            "; its calls wait for the " + std::to_string(count_.load()) + " it has" +
            (refused ? ", and none is asked for during the next second" : ", and a later call tries again") +
            note);
  return kMostChannels;
}

std::size_t ClientConnection::Wait(Deadline deadline, ClientChannel::Outcome& outcome) {
  Waiter self;
  std::unique_lock lock(mutex_);
  // Counted before looking: a channel given back from here on is handed out under the lock.
  waiting_.fetch_add(1);
  waiters_.push_back(&self);
  HandOutLocked();
  const auto leave = [&] {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    waiting_.fetch_sub(1);
  };
  if (self.slot == kMostChannels && !lost_ && ServingThread::Serves(serviceName_)) {
    leave();
    std::string note;
    if (nestedRecords_.Allow(note))
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    "a call nested into service " + serviceName_ +
                        " from one of its own requests found none of the connection's " +
                        std::to_string(count_.load()) +
                        " channels free and could open no further one (MERVALOX_CHANNELS_PER_CONNECTION=" +
                        std::to_string(settings_.channelsPerConnection) +
                        "): it returns no reply at once rather than wait for a channel its own request may "
                        "hold (raise MERVALOX_CHANNELS_PER_CONNECTION above the depth of such calls)" +
                        note);
    return kMostChannels;  // recorded here: no other record for it
  }
  self.handed.wait_until(lock, deadline, [&] { return self.slot != kMostChannels || lost_; });
  if (self.slot != kMostChannels) return self.slot;  // taken off `waiters_` as it was handed one
  leave();
  if (!lost_) outcome = ClientChannel::Outcome::kTimedOut;
  return kMostChannels;
}

void ClientConnection::Give(std::size_t slot) {
  Slot& given = *slots_[slot];
  if (waiting_.load() == 0 && !given.channel.Owes()) {
    given.state.store(State::kIdle);
    // Read after the store: a caller who began to wait before it is seen here, and one who
    // begins later finds the channel free as it looks.
    if (waiting_.load() != 0) HandOut();
    return;
  }
  GiveInTurn(slot);
}

void ClientConnection::GiveInTurn(std::size_t slot) {
  Slot& given = *slots_[slot];
  const bool owes = given.channel.Owes();
  if (!owes) {
    // Straight to the first in line, so that no caller who came later takes it first.
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      HandLocked(slot);
      return;
    }
  }
  given.state.store(owes ? State::kOwing : State::kIdle);
  if (waiting_.load() != 0) HandOut();
}

void ClientConnection::HandOut() {
  Settle();
  std::lock_guard lock(mutex_);
  HandOutLocked();
}

void ClientConnection::Settle() {
  const std::size_t count = count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    State owing = State::kOwing;
    if (slots_[i]->state.compare_exchange_strong(owing, State::kTaken))
      slots_[i]->state.store(slots_[i]->channel.Settle() ? State::kIdle : State::kOwing);
  }
}

void ClientConnection::HandOutLocked() {
  while (!waiters_.empty()) {
    std::size_t slot = TakeIdle();
    if (slot == kMostChannels) {
      // With no channel taken, none will be given back: the first waiter takes one that still
      // owes a late reply and reads for that reply by its own deadline before it calls.
      const std::size_t count = count_.load();
      bool anyTaken = false;
      for (std::size_t i = 0; i < count && !anyTaken; ++i)
        anyTaken = slots_[i]->state.load() == State::kTaken;
      for (std::size_t i = 0; i < count && !anyTaken && slot == kMostChannels; ++i) {
        State owing = State::kOwing;
        if (slots_[i]->state.compare_exchange_strong(owing, State::kTaken)) slot = i;
      }
    }
    if (slot == kMostChannels) return;
    HandLocked(slot);
  }
}

void ClientConnection::HandLocked(std::size_t slot) {
  Waiter* first = waiters_.front();
  waiters_.pop_front();
  waiting_.fetch_sub(1);
  first->slot = slot;
  first->handed.notify_one();
}

std::string ClientConnection::TimeoutText() const {
  return "a call got no reply within " + SettingText("MERVALOX_CALL_TIMEOUT_MS", settings_.callTimeout);
}

void ClientConnection::Lose(const std::string& reason) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    if (lost_.exchange(true)) return;
    for (std::size_t i = 0; i < count_.load(); ++i) {
      if (slots_[i]->state.load() == State::kTaken) ++waiting;
      slots_[i]->channel.Lose();
    }
    waiting += waiters_.size();
    for (Waiter* waiter : waiters_) waiter->handed.notify_one();
  }
  RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                "connection to service " + serviceName_ + " lost: " + reason + "; " +
                    std::to_string(waiting) +
                    " pending call(s) return no reply (check that the server is running)");
}

}  // namespace quorl::ipc::stream
