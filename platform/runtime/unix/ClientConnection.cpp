#include "ClientConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorl::ipc::unix_socket {
namespace {

constexpr const char* kSource = "runtime/unix/ClientConnection";

// Callers of this process looking for their replies now, of all connections: the ones that
// answer them need cores too.
std::atomic<unsigned> spinningCallers{0};

}  // namespace

SocketLane::SocketLane(int fd, const std::string& serviceName, const SocketSettings& settings,
                       std::function<void(const std::string&, std::size_t)> onLost)
    : fd_(fd),
      serviceName_(serviceName),
      settings_(settings),
      onLost_(std::move(onLost)),
      reader_(settings.limits.maxFrameBytes, false) {}

SocketLane::~SocketLane() { close(fd_); }

void SocketLane::ShutDown() { shutdown(fd_, SHUT_RDWR); }

std::shared_ptr<ByteStream> SocketLane::Call(const std::shared_ptr<ByteStream>& request, std::uint64_t callId) {
  Waiter self;
  self.callId = callId;
  RequestIds(request.get(), self.objectId, self.methodId);
  {
    std::lock_guard lock(mutex_);
    if (lost_) return nullptr;
    waiters_.emplace(self.callId, &self);
  }
  if (settings_.frameTrace)
    TraceFrame("client sends request", self.callId, self.objectId, self.methodId, request->Size());

  std::string error;
  const bool written = Write(request, self.callId, error);

  const Clock::time_point sentAt = Clock::now();
  const bool timed = settings_.callTimeout.count() > 0;
  const Clock::time_point deadline = timed ? sentAt + settings_.callTimeout : Clock::time_point::max();
  std::unique_lock lock(mutex_);
  if (!written && !self.done) {
    waiters_.erase(self.callId);
    if (!lost_) LoseLocked("cannot send a request: " + error);
    return nullptr;
  }
  for (;;) {
    if (self.done) {
      lock.unlock();
      const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sentAt).count();
      const std::int64_t average = replyNanos_.load(std::memory_order_relaxed);
      replyNanos_.store(average + (took - average) / 8, std::memory_order_relaxed);
      while (!self.settled.load(std::memory_order_acquire)) std::this_thread::yield();
      return std::move(self.reply);
    }
    if (lost_) {
      waiters_.erase(self.callId);
      return nullptr;
    }
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      ReadFor(self, deadline);
      lock.lock();
      reading_ = false;
      // Pass the reading role to a caller still waiting, if any.
      for (auto& [callId, waiter] : waiters_) {
        if (waiter != &self) {
          waiter->wake.notify_one();
          break;
        }
      }
      continue;
    }
    if (!timed) {
      self.wake.wait(lock);
    } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && !self.done && !lost_) {
      LoseLocked("a call got no reply within MERVALOX_CALL_TIMEOUT_MS=" +
                 std::to_string(settings_.callTimeout.count()) + " ms");
    }
  }
}

bool SocketLane::Write(const std::shared_ptr<ByteStream>& request, std::uint64_t callId, std::string& error) {
  {
    std::lock_guard lock(writeMutex_);
    queuedHeads_.push_back(wire::EncodeFrameHeader({request->Size(), wire::FrameKind::Request, callId}));
    queuedPayloads_.push_back(request);  // held until written, whatever its caller does meanwhile
    if (writing_) return true;
    writing_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(writeMutex_);
      writingHeads_.clear();
      writingPayloads_.clear();
      if (queuedHeads_.empty()) {
        writing_ = false;
        return true;
      }
      writingHeads_.swap(queuedHeads_);
      writingPayloads_.swap(queuedPayloads_);
    }
    if (!WriteFrames(fd_, writingHeads_.data(), writingPayloads_.data(), writingHeads_.size(),
                     std::chrono::milliseconds(-1), error)) {
      // The frames not written are the callers' whose replies cannot come: losing the
      // connection ends their calls. Later frames are queued in vain and dropped with it.
      std::lock_guard lock(writeMutex_);
      writing_ = false;
      queuedHeads_.clear();
      queuedPayloads_.clear();
      writingHeads_.clear();
      writingPayloads_.clear();
      return false;
    }
  }
}

ssize_t SocketLane::SpinRead() {
  const auto spin = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.replySpin);
  if (spin.count() == 0 || replyNanos_.load(std::memory_order_relaxed) > spin.count()) {
    errno = EAGAIN;
    return -1;
  }
  ssize_t got = -1;
  errno = EAGAIN;
  if (spinningCallers.fetch_add(1, std::memory_order_relaxed) < settings_.replySpinners) {
    const Clock::time_point until = Clock::now() + spin;
    do {
      got = reader_.ReadOnce(fd_, MSG_DONTWAIT);
    } while (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && Clock::now() < until);
  }
  const int readErrno = errno;
  spinningCallers.fetch_sub(1, std::memory_order_relaxed);
  errno = readErrno;
  return got;
}

void SocketLane::ReadFor(Waiter& self, Clock::time_point deadline) {
  std::string error;
  bool spun = false;  // once a call: a reply that comes in parts is waited for once it has begun
  for (;;) {
    Frame frame;
    wire::ParseStatus status;
    while ((status = reader_.Next(frame, error)) == wire::ParseStatus::Complete) {
      if (!Deliver(frame, self)) {
        std::lock_guard lock(mutex_);
        LoseLocked("the server answered call " + std::to_string(frame.header.callId) + ", which nobody waits for");
        return;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (status == wire::ParseStatus::Invalid) {
        LoseLocked("the server sent a malformed frame: " + error);
        return;
      }
      if (self.done || lost_) return;
    }
    if (!spun) {
      spun = true;
      const ssize_t got = SpinRead();
      if (got > 0) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        std::lock_guard lock(mutex_);
        if (!lost_)
          LoseLocked(got == 0 ? std::string("the server closed the connection") : "read failed: " + ErrnoText());
        return;
      }
    }
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd_, POLLIN, 0};
      const int ready = left.count() > 0 ? poll(&entry, 1, static_cast<int>(left.count()) + 1) : 0;
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        if (!self.done && !lost_)
          LoseLocked("a call got no reply within MERVALOX_CALL_TIMEOUT_MS=" +
                     std::to_string(settings_.callTimeout.count()) + " ms");
        return;
      }
      if (ready < 0 && errno == EINTR) continue;
    }
    const ssize_t got = reader_.ReadOnce(fd_);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (!lost_) LoseLocked(got == 0 ? std::string("the server closed the connection") : "read failed: " + ErrnoText());
    return;
  }
}

bool SocketLane::Deliver(Frame& frame, Waiter& self) {
  std::unique_lock lock(mutex_);
  auto found = waiters_.find(frame.header.callId);
  if (found == waiters_.end()) return false;
  Waiter* waiter = found->second;
  waiters_.erase(found);
  if (settings_.frameTrace)
    TraceFrame(frame.header.kind == wire::FrameKind::Reply ? "client receives reply" : "client receives no-reply",
               waiter->callId, waiter->objectId, waiter->methodId, frame.header.payloadLength);
  waiter->reply = std::move(frame.payload);
  waiter->done = true;
  if (waiter == &self) return true;
  // Woken after the lock is let go, so that the waiter does not wake only to wait for it. It
  // stays until `settled` says that its condition variable is no longer touched.
  waiter->settled.store(false, std::memory_order_relaxed);
  lock.unlock();
  waiter->wake.notify_one();
  waiter->settled.store(true, std::memory_order_release);
  return true;
}

void SocketLane::LoseLocked(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  // Shutting down, not closing, keeps the descriptor from being reused while other callers may
  // still be in a system call on it; a reader blocked in recv returns at once.
  shutdown(fd_, SHUT_RDWR);
  const std::size_t pending = waiters_.size();
  for (auto& [callId, waiter] : waiters_) waiter->wake.notify_one();
  onLost_(reason, pending);
}

ClientConnection::ClientConnection(int fd, std::uint64_t token, std::string serviceName,
                                   std::vector<std::string> moduleList, const SocketSettings& settings)
    : ConnectionBase(false, moduleList, RootStubFactory{}, settings.limits),
      serviceName_(std::move(serviceName)),
      moduleList_(std::move(moduleList)),
      settings_(settings),
      token_(token),
      laneLimit_(std::clamp<std::size_t>(settings.socketsPerConnection, 1, kMaxSockets)) {
  lanes_[0] = MakeLane(fd);
  laneCount_.store(1);
}

ClientConnection::~ClientConnection() = default;

std::unique_ptr<SocketLane> ClientConnection::MakeLane(int fd) {
  return std::make_unique<SocketLane>(fd, serviceName_, settings_, [this](const std::string& reason,
                                                                          std::size_t pending) {
    LaneLost(reason, pending);
  });
}

// Called under the lost socket's lock: the others are only shut down, which takes no lock; each
// then finds itself lost.
void ClientConnection::LaneLost(const std::string& reason, std::size_t pending) {
  if (lost_.exchange(true)) return;
  const std::size_t count = laneCount_.load();
  for (std::size_t i = 0; i < count; ++i) lanes_[i]->ShutDown();
  Report(kSource, __LINE__, "quorl::ipc::unix_socket::ClientConnection::Send",
         "connection to service " + serviceName_ + " lost: " + reason + "; " + std::to_string(pending) +
             " pending call(s) return no reply (check that the server is running)");
}

SocketLane& ClientConnection::TakeLane() {
  // A caller tries the socket it used last first: calling on and on, each thread keeps to its
  // own socket (and the server's thread that reads it) instead of taking the lowest idle one.
  thread_local std::size_t lastLane = 0;
  const std::size_t count = laneCount_.load();
  SocketLane* least = lanes_[0].get();
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = (lastLane + n) % count;
    SocketLane* lane = lanes_[i].get();
    std::size_t idle = 0;
    if (lane->calls.compare_exchange_strong(idle, 1)) {
      lastLane = i;
      return *lane;
    }
    if (lane->calls.load() < least->calls.load()) least = lane;
  }
  if (count < laneLimit_.load() && !growing_.exchange(true)) {
    // Another caller may have added a socket since `count` was read.
    if (laneCount_.load() == count) {
      std::uint64_t token = 0;
      std::string failure;
      const int fd = OpenSocket(serviceName_, moduleList_, token_, settings_, token, failure);
      if (fd >= 0) {
        lanes_[count] = MakeLane(fd);
        SocketLane& lane = *lanes_[count];
        lane.calls.store(1);
        laneCount_.store(count + 1);
        growing_.store(false);
        // The connection may have been lost before this socket was counted.
        if (lost_.load()) lane.ShutDown();
        lastLane = count;
        return lane;
      }
      laneLimit_.store(count);  // the server takes no more sockets: make do with these
    }
    growing_.store(false);
  }
  least->calls.fetch_add(1);
  return *least;
}

// The flag is always true for the library's calls; every request waits for its reply.
std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool /*wait*/) {
  if (request == nullptr || lost_.load()) return nullptr;
  SocketLane& lane = TakeLane();
  std::shared_ptr<ByteStream> reply = lane.Call(request, nextCallId_.fetch_add(1, std::memory_order_relaxed));
  lane.calls.fetch_sub(1);
  return reply;
}

}  // namespace quorl::ipc::unix_socket
