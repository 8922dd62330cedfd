// The client end of a connection: one stream, its calls told apart by call id.
#include "ClientConnection.h"

#include "../RuntimeRecords.h"
#include "FrameTrace.h"
#include "Handshake.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ClientConnection";
constexpr const char* kSend = "quorl::ipc::stream::ClientConnection::Send";

// Takes a call's waiter out of the table on every way out of `Send`; one whose reply came was taken
// out by the leader.
template <typename Map, typename Waiter>
struct WaiterEntry {
  std::mutex& mutex;
  Map& waiters;
  Waiter& waiter;
  ~WaiterEntry() {
    {
      std::lock_guard lock(waiter.mutex);
      if (waiter.done) return;
    }
    std::lock_guard lock(mutex);
    waiters.erase(waiter.callId);
  }
};

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::Open(const std::string& serviceName,
                                                         const std::vector<std::string>& moduleList,
                                                         const Settings& settings, Failure& failure) {
  const Deadline start = Clock::now();
  const Deadline callDeadline =
      settings.callTimeout.count() > 0 ? start + settings.callTimeout : Deadline::max();
  // Connecting is part of setting the connection up: it ends by the hello's deadline too.
  const Deadline setUpDeadline = settings.handshakeTimeout.count() > 0
                                     ? std::min(callDeadline, start + settings.handshakeTimeout)
                                     : callDeadline;
  auto connection = std::make_shared<ClientConnection>(serviceName, moduleList, settings);
  connection->stream_ = Dial(connection->io_, serviceName, setUpDeadline, failure);
  if (!connection->stream_) return nullptr;
  Stream& stream = *connection->stream_;
  PrepareForWritingWithoutWaiting(stream);
  std::string peer;
  if (auto refusal = CheckPeer(stream, Side::kClient, peer)) {
    failure = {FailureKind::kWrongOwner, *refusal};
    return nullptr;
  }
  if (!ClientHandshake(connection->io_, stream, serviceName, moduleList, setUpDeadline, failure))
    return nullptr;
  return connection;
}

ClientConnection::ClientConnection(std::string serviceName, std::vector<std::string> moduleList,
                                   const Settings& settings)
    : ConnectionBase(false, std::move(moduleList), nullptr, settings.limits),
      serviceName_(std::move(serviceName)),
      settings_(settings),
      reader_(settings.limits.maxFrameBytes, false) {}

ClientConnection::~ClientConnection() {
  if (stream_) {
    std::error_code ignored;
    stream_->close(ignored);
  }
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool /*wait*/) {
  if (request == nullptr || lostFlag_.load(std::memory_order_relaxed)) return nullptr;
  const Deadline deadline =
      settings_.callTimeout.count() > 0 ? Clock::now() + settings_.callTimeout : Deadline::max();
  const auto self = std::make_shared<Waiter>();
  self->callId = nextCallId_.fetch_add(1, std::memory_order_relaxed);
  RequestIds(request.get(), self->objectId, self->methodId);
  {
    std::lock_guard lock(mutex_);
    if (lost_) return nullptr;
    waiters_.emplace(self->callId, self);
  }
  WaiterEntry<decltype(waiters_), Waiter> entry{mutex_, waiters_, *self};
  if (settings_.frameTrace)
    TraceFrame("client sends request", self->callId, self->objectId, self->methodId, request->Size());
  if (!Write(OutgoingFrame({request->Size(), wire::FrameKind::Request, self->callId}, request), deadline))
    return nullptr;
  if (!Await(*self, deadline)) return nullptr;
  if (self->noReply)
    RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                  "the service sent no reply to method " + std::to_string(self->methodId) + " of object " +
                      std::to_string(self->objectId));
  return std::move(self->reply);
}

bool ClientConnection::Await(Waiter& self, Deadline deadline) {
  for (;;) {
    bool lead = false;
    {
      std::lock_guard lock(mutex_);
      self.writing = false;  // its frame is out, or with the caller writing
      if (!leading_ && !lost_) lead = leading_ = true;
    }
    if (lead) {
      Lead(self, deadline);
      std::lock_guard lock(mutex_);
      leading_ = false;
      HandOffLocked();
    }
    std::unique_lock lock(self.mutex);
    const auto woken = [&] { return self.done || self.lead || lostFlag_.load(); };
    if (deadline == Deadline::max()) {
      self.wake.wait(lock, woken);
    } else if (!self.wake.wait_until(lock, deadline, woken)) {
      lock.unlock();
      Lose(TimeoutText());
      return false;
    }
    if (self.done) return true;
    if (lostFlag_.load()) return false;
    self.lead = false;
  }
}

bool ClientConnection::Settled(Waiter& self) {
  std::lock_guard lock(self.mutex);
  return self.done || lostFlag_.load();
}

std::string ClientConnection::TimeoutText() const {
  return "a call got no reply within " + SettingText("MERVALOX_CALL_TIMEOUT_MS", settings_.callTimeout);
}

void ClientConnection::HandOffLocked() {
  // Not to a caller writing, which would not read until its frames are out.
  for (auto& [callId, waiter] : waiters_)
    if (!waiter->writing) {
      {
        std::lock_guard lock(waiter->mutex);
        waiter->lead = true;
      }
      waiter->wake.notify_one();
      return;
    }
}

void ClientConnection::TakeFrames(std::size_t size) {
  reader_.Commit(size);
  for (;;) {
    Frame frame;
    std::string malformed;
    const wire::ParseStatus status = reader_.Next(frame, malformed);
    if (status == wire::ParseStatus::Incomplete) return;
    if (status == wire::ParseStatus::Invalid) return Lose("the server sent a malformed frame: " + malformed);
    Deliver(frame);
  }
}

void ClientConnection::Deliver(Frame& frame) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(frame.header.callId);
    if (found == waiters_.end()) {
      LoseLocked("the server answered call " + std::to_string(frame.header.callId) +
                 ", which nobody waits for");
      return;
    }
    waiter = std::move(found->second);
    waiters_.erase(found);
  }
  const bool noReply = frame.header.kind == wire::FrameKind::NoReply;
  if (settings_.frameTrace)
    TraceFrame(noReply ? "client receives no-reply" : "client receives reply", waiter->callId,
               waiter->objectId, waiter->methodId, frame.header.payloadLength);
  {
    std::lock_guard lock(waiter->mutex);
    waiter->reply = std::move(frame.payload);  // empty for no reply
    waiter->noReply = noReply;
    waiter->done = true;
  }
  // After the lock, so that the caller it wakes does not wait for it.
  waiter->wake.notify_one();
}

void ClientConnection::Lose(const std::string& reason) {
  std::lock_guard lock(mutex_);
  LoseLocked(reason);
}

void ClientConnection::LoseLocked(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  lostFlag_ = true;
  for (auto& [callId, waiter] : waiters_) {
    // Taking its lock orders the flag before the waiter's next look at it.
    { std::lock_guard lock(waiter->mutex); }
    waiter->wake.notify_one();
  }
  EndStreamLocked();
  RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                "connection to service " + serviceName_ + " lost: " + reason + "; " +
                    std::to_string(waiters_.size()) +
                    " pending call(s) return no reply (check that the server is running)");
}

}  // namespace quorl::ipc::stream
