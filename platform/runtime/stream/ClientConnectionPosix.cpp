// The client end of a connection on POSIX: the leader waits in `poll`, and the caller writing
// gathers the frames left to it.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "ClientConnection.h"

namespace quorl::ipc::stream {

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
    if (Settled(self)) return;
    if (!ReadOnce(deadline) && !Settled(self)) Lose(TimeoutText());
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
  {
    std::lock_guard lock(writeMutex_);
    if (lostFlag_.load()) return false;
    if (writerActive_) {
      // Frames do not mix: the caller writing now sends this one after its own.
      queued_.frames.push_back(std::move(frame));
      queued_.deadlines.push_back(deadline);
      return true;
    }
    writerActive_ = true;
  }
  // The writer's batch and the queue swap their vectors and keep their room, so that writing
  // allocates nothing once a connection has run a while.
  batch_.frames.push_back(std::move(frame));
  batch_.deadlines.push_back(deadline);
  for (;;) {
    const bool written = WriteWhole(batch_);
    batch_.frames.clear();
    batch_.deadlines.clear();
    std::lock_guard lock(writeMutex_);
    if (!written) {
      // Frames left behind by a lost connection go with it; their callers learn of the loss.
      queued_.frames.clear();
      queued_.deadlines.clear();
    }
    if (!written || queued_.frames.empty()) {
      writerActive_ = false;
      return written;
    }
    std::swap(batch_, queued_);
  }
}

bool ClientConnection::WriteWhole(Batch& batch) {
  std::size_t at = 0;  // the first frame not written whole
  for (;;) {
    if (lostFlag_.load()) return false;
    std::array<OutgoingFrame*, kFramesAtOnce> frames{};
    const std::size_t count = std::min(batch.frames.size() - at, frames.size());
    for (std::size_t i = 0; i < count; ++i) frames[i] = &batch.frames[at + i];
    std::error_code error;
    if (!WriteWithoutWaiting(*stream_, std::span(frames.data(), count), error)) {
      Lose("cannot send a request: " + error.message());
      return false;
    }
    const std::size_t end = at + count;
    while (at < end && batch.frames[at].Done()) ++at;
    if (at == batch.frames.size()) return true;
    if (at == end) continue;  // the stream took all of those: on to the next ones
    // No room: wait for it, and read meanwhile if nobody does.
    bool lead = false;
    {
      std::lock_guard state(mutex_);
      if (lost_) return false;
      if (!leading_) lead = leading_ = true;
    }
    const bool inTime = WaitForRoom(lead, batch.deadlines[at]);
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

}  // namespace quorl::ipc::stream
