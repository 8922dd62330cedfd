// The client end of a connection: one stream, its calls told apart by call id.
#include "ClientConnection.h"

#include <algorithm>

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

#include "../RuntimeRecords.h"
#include "FrameTrace.h"
#include "Handshake.h"
#if defined(_WIN32)
#include "ReadSome.h"
#endif

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ClientConnection";
constexpr const char* kSend = "quorl::ipc::stream::ClientConnection::Send";

// Erases a call's waiter from the table on every way out of `Send`.
template <typename Map>
struct WaiterEntry {
  std::mutex& mutex;
  Map& waiters;
  std::uint64_t callId;
  ~WaiterEntry() {
    std::lock_guard lock(mutex);
    waiters.erase(callId);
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
  Waiter self;
  self.callId = nextCallId_.fetch_add(1, std::memory_order_relaxed);
  RequestIds(request.get(), self.objectId, self.methodId);
  {
    std::lock_guard lock(mutex_);
    if (lost_) return nullptr;
    waiters_.emplace(self.callId, &self);
  }
  WaiterEntry<decltype(waiters_)> entry{mutex_, waiters_, self.callId};
  if (settings_.frameTrace)
    TraceFrame("client sends request", self.callId, self.objectId, self.methodId, request->Size());
  if (!Write(OutgoingFrame({request->Size(), wire::FrameKind::Request, self.callId}, request), deadline))
    return nullptr;

  std::unique_lock lock(mutex_);
  self.writing = false;
  while (!self.done && !lost_) {
    if (!leading_) {
      leading_ = true;
      lock.unlock();
      Lead(self, deadline);
      lock.lock();
      leading_ = false;
      HandOffLocked();
      continue;
    }
    if (deadline == Deadline::max()) {
      self.wake.wait(lock);
    } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.done && !lost_) {
      LoseLocked(TimeoutText());
    }
  }
  if (!self.done) return nullptr;
  lock.unlock();
  if (self.noReply)
    RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                  "the service sent no reply to method " + std::to_string(self.methodId) + " of object " +
                      std::to_string(self.objectId));
  return std::move(self.reply);
}

std::string ClientConnection::TimeoutText() const {
  return "a call got no reply within MERVALOX_CALL_TIMEOUT_MS=" +
         std::to_string(settings_.callTimeout.count()) + " ms";
}

void ClientConnection::HandOffLocked() {
  // Not to a caller still writing, which would not read until its frame is out: those waiting for
  // replies are the ones whose replies may hold the server up.
  for (auto& [callId, waiter] : waiters_)
    if (!waiter->done && !waiter->writing) {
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
  std::lock_guard lock(mutex_);
  auto found = waiters_.find(frame.header.callId);
  if (found == waiters_.end() || found->second->done) {
    LoseLocked("the server answered call " + std::to_string(frame.header.callId) +
               ", which nobody waits for");
    return;
  }
  Waiter& waiter = *found->second;
  const bool noReply = frame.header.kind == wire::FrameKind::NoReply;
  if (settings_.frameTrace)
    TraceFrame(noReply ? "client receives no-reply" : "client receives reply", waiter.callId, waiter.objectId,
               waiter.methodId, frame.header.payloadLength);
  waiter.reply = std::move(frame.payload);  // empty for no reply
  waiter.noReply = noReply;
  waiter.done = true;
  // Under the lock: the waiter cannot return, and take its condition variable with it, before.
  waiter.wake.notify_one();
}

void ClientConnection::Lose(const std::string& reason) {
  std::lock_guard lock(mutex_);
  LoseLocked(reason);
}

void ClientConnection::LoseLocked(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  lostFlag_ = true;
  std::size_t pending = 0;
  for (auto& [callId, waiter] : waiters_) {
    pending += waiter->done ? 0 : 1;
    waiter->wake.notify_one();
  }
  EndStreamLocked();
  RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                "connection to service " + serviceName_ + " lost: " + reason + "; " +
                    std::to_string(pending) +
                    " pending call(s) return no reply (check that the server is running)");
}

#if defined(_WIN32)

void ClientConnection::Lead(Waiter& self, Deadline deadline) {
  StartRead();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (self.done || lost_) return;
    }
    if (io_.stopped()) io_.restart();
    const std::size_t ran = deadline == Deadline::max() ? io_.run_one() : io_.run_one_until(deadline);
    if (ran == 0 && Clock::now() >= deadline) {
      std::lock_guard lock(mutex_);
      if (!self.done) LoseLocked(TimeoutText());
    }
  }
}

void ClientConnection::StartRead() {
  if (reading_ || lostFlag_.load()) return;
  reading_ = true;
  std::size_t room = 0;
  std::uint8_t* at = reader_.Room(room);
  // The stream is closed only on the event loop, where this runs: nothing to hold.
  ReadSome(
      *stream_, at, room, [] { return 0; },
      [this](const std::error_code& error, std::size_t size) { OnRead(error, size); });
}

void ClientConnection::OnRead(const std::error_code& error, std::size_t size) {
  reading_ = false;
  if (error) {
    if (error != asio::error::operation_aborted || !lostFlag_.load())
      Lose(error == asio::error::eof ? "the server closed the connection" : error.message());
    return;
  }
  TakeFrames(size);
  StartRead();
}

bool ClientConnection::Write(OutgoingFrame frame, Deadline /*deadline*/) {
  std::unique_lock lock(writeMutex_);
  if (lostFlag_.load()) return false;
  if (outbox_.empty() && !writing_) {
    std::error_code error;
    if (!WriteWithoutWaiting(*stream_, frame, error)) {
      lock.unlock();
      Lose("cannot send a request: " + error.message());
      return false;
    }
    if (frame.Done()) return true;
  }
  outbox_.push_back(std::move(frame));
  if (!writing_) {
    writing_ = true;
    asio::post(io_, [this] { WriteNext(); });
  }
  return true;
}

void ClientConnection::WriteNext() {
  std::lock_guard lock(writeMutex_);
  while (!outbox_.empty() && outbox_.front().Done()) outbox_.pop_front();
  if (outbox_.empty() || lostFlag_.load()) {
    writing_ = false;
    return;
  }
  stream_->async_write_some(outbox_.front().Rest(), [this](const std::error_code& error, std::size_t size) {
    if (error) {
      {
        std::lock_guard lock(writeMutex_);
        writing_ = false;
      }
      Lose("cannot send a request: " + error.message());
      return;
    }
    {
      std::lock_guard lock(writeMutex_);
      outbox_.front().Advance(size);
    }
    WriteNext();
  });
}

void ClientConnection::EndStreamLocked() {
  // The stream is closed on the event loop, where its operations run, and away from writers;
  // the post wakes the leader.
  asio::post(io_, [this] {
    std::lock_guard writeLock(writeMutex_);
    std::error_code ignored;
    stream_->close(ignored);
  });
}

#else

namespace {

// What is left of the wait until `deadline`, for poll: -1 for ever, rounded up so that it never
// wakes early for nothing.
int PollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

}  // namespace

void ClientConnection::Lead(Waiter& self, Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (self.done || lost_) return;
    }
    if (!ReadOnce(deadline)) {
      std::lock_guard lock(mutex_);
      if (!self.done) LoseLocked(TimeoutText());
    }
  }
}

bool ClientConnection::ReadOnce(Deadline deadline) {
  const int fd = stream_->native_handle();
  std::size_t room = 0;
  std::uint8_t* at = reader_.Room(room);
  // `poll` rather than a blocking `recv`: a thread sleeping in `recv` is also woken whenever the
  // server reads a request (the socket's freed write space wakes every sleeper on it), where
  // `poll` wakes only for what it waits for.
  pollfd ready{fd, POLLIN, 0};
  const int polled = Poll(ready, deadline);
  if (polled == 0) return Clock::now() < deadline;
  if (polled < 0) return true;  // interrupted, or the connection is lost: the caller looks again
  TakeRead(recv(fd, at, room, MSG_DONTWAIT));
  return true;
}

int ClientConnection::Poll(pollfd& ready, Deadline deadline) {
  const int polled = poll(&ready, 1, PollTimeout(deadline));
  // Only an interrupted wait is tried again: any other failure would recur at once, for ever.
  if (polled < 0 && errno != EINTR) Lose(std::string("cannot wait for the socket: ") + std::strerror(errno));
  return polled;
}

void ClientConnection::TakeRead(ssize_t got) {
  if (got > 0) {
    TakeFrames(static_cast<std::size_t>(got));
  } else if (got == 0) {
    Lose("the server closed the connection");
  } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    Lose(std::strerror(errno));
  }
}

bool ClientConnection::Write(OutgoingFrame frame, Deadline deadline) {
  // One frame at a time, so that frames do not mix: a caller waits its turn by its deadline.
  {
    std::unique_lock lock(writeMutex_);
    const auto free = [this] { return !writerActive_; };
    if (deadline == Deadline::max()) {
      writeTurn_.wait(lock, free);
    } else if (!writeTurn_.wait_until(lock, deadline, free)) {
      lock.unlock();
      Lose(TimeoutText());
      return false;
    }
    writerActive_ = true;
  }
  const bool written = WriteWhole(frame, deadline);
  {
    std::lock_guard lock(writeMutex_);
    writerActive_ = false;
  }
  writeTurn_.notify_one();
  return written;
}

bool ClientConnection::WriteWhole(OutgoingFrame& frame, Deadline deadline) {
  for (;;) {
    if (lostFlag_.load()) return false;
    std::error_code error;
    if (!WriteWithoutWaiting(*stream_, frame, error)) {
      Lose("cannot send a request: " + error.message());
      return false;
    }
    if (frame.Done()) return true;
    // No room: wait for it, and read meanwhile if nobody does.
    bool lead = false;
    {
      std::lock_guard state(mutex_);
      if (lost_) return false;
      if (!leading_) lead = leading_ = true;
    }
    const bool inTime = WaitForRoom(lead, deadline);
    if (lead) {
      std::lock_guard state(mutex_);
      leading_ = false;
      HandOffLocked();
    }
    if (!inTime) {
      Lose(TimeoutText());
      return false;
    }
  }
}

bool ClientConnection::WaitForRoom(bool lead, Deadline deadline) {
  const int fd = stream_->native_handle();
  pollfd ready{fd, static_cast<short>(POLLOUT | (lead ? POLLIN : 0)), 0};
  const int polled = Poll(ready, deadline);
  if (polled == 0) return Clock::now() < deadline;
  if (polled < 0 || !lead || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  std::size_t room = 0;
  std::uint8_t* at = reader_.Room(room);
  TakeRead(recv(fd, at, room, MSG_DONTWAIT));
  return true;
}

void ClientConnection::EndStreamLocked() {
  // Ends the leader's `poll` and any write; the descriptor itself is closed with the connection,
  // once no caller uses it.
  shutdown(stream_->native_handle(), SHUT_RDWR);
}

#endif

}  // namespace quorl::ipc::stream
