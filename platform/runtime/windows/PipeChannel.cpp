// A channel over one connected named-pipe end, every read and write waited for by its own thread,
// and the zero-byte read of a parked channel.
#include "PipeChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "PipePeer.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

using stream::Clock;
using stream::Deadline;
using stream::IoResult;
using stream::IoStatus;

// Errors that mean the other end has gone: closed its end (a read past the bytes it left, a
// write), or disconnected it.
bool Closed(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// An event handle with its low bit set: the operation sets the event and queues no completion
// packet, on a pipe tied to a port too. The system ignores the bit wherever it takes the handle.
HANDLE NoPacket(HANDLE event) { return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1); }

}  // namespace

DWORD MillisecondsTo(Deadline deadline) {
  if (deadline == Deadline::max()) return INFINITE;
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  // Rounded up, so that a wait does not end just short of its deadline and is made again for 0 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<DWORD>(std::min<long long>(left, kLongestWaitMs));
}

std::unique_ptr<PipeChannel> PipeChannel::Adopt(HANDLE pipe, std::string& error) {
  HANDLE events[3] = {};
  for (HANDLE& event : events) {
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr) continue;
    error = "cannot make an event for a pipe: " + ErrorText(GetLastError());
    for (HANDLE made : events)
      if (made != nullptr) CloseHandle(made);
    CloseHandle(pipe);
    return nullptr;
  }
  return std::unique_ptr<PipeChannel>(new PipeChannel(pipe, events[0], events[1], events[2]));
}

PipeChannel::PipeChannel(HANDLE pipe, HANDLE readEvent, HANDLE writeEvent, HANDLE shutdownEvent)
    : pipe_(pipe), readEvent_(readEvent), writeEvent_(writeEvent), shutdownEvent_(shutdownEvent) {}

PipeChannel::~PipeChannel() {
  if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  if (peerProcess_ != nullptr) CloseHandle(peerProcess_);
  CloseHandle(readEvent_);
  CloseHandle(writeEvent_);
  CloseHandle(shutdownEvent_);
}

bool PipeChannel::Enter() {
  std::lock_guard lock(mutex_);
  if (shutDown_) return false;
  ++users_;
  return true;
}

void PipeChannel::Leave() {
  std::lock_guard lock(mutex_);
  LeaveLocked();
}

void PipeChannel::LeaveLocked() {
  if (--users_ > 0 || !shutDown_ || pipe_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

void PipeChannel::Shutdown() {
  std::lock_guard lock(mutex_);
  if (shutDown_) return;
  shutDown_ = true;
  SetEvent(shutdownEvent_);
  // A parked read has no thread to wake: cancelled, it completes to the park's port, and the
  // park's taking its packet closes the pipe.
  if (parked_ != nullptr) CancelIoEx(pipe_, parked_);
  // Closed here only when nobody uses it, for a handle closed under a waiting operation could be
  // reused by the system for another object before that operation is cancelled through it; else
  // the last read or write to leave closes it, promptly, as the event has woken it.
  if (users_ == 0 && pipe_ != INVALID_HANDLE_VALUE) {
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }
}

PipeChannel::Outcome PipeChannel::Run(bool write, void* data, DWORD size, Deadline deadline) {
  const HANDLE event = write ? writeEvent_ : readEvent_;
  OVERLAPPED overlapped{};
  // Waited for here, never by a port: once the channel has been parked its pipe is tied to one.
  overlapped.hEvent = NoPacket(event);
  // Both reset the event as they start.
  const BOOL started = write ? WriteFile(pipe_, data, size, nullptr, &overlapped)
                             : ReadFile(pipe_, data, size, nullptr, &overlapped);
  if (started == 0) {
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return {Outcome::End::kError, 0, code};
  }
  const HANDLE handles[] = {event, shutdownEvent_};
  // Done at once (bytes were there, or room for them): nothing to wait for.
  while (started == 0) {
    // The operation's event comes first, so that one done by the time of a shutdown counts.
    const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, MillisecondsTo(deadline));
    if (waited == WAIT_OBJECT_0) break;
    if (waited == WAIT_TIMEOUT && Clock::now() < deadline) continue;
    Outcome outcome;
    outcome.end = waited == WAIT_TIMEOUT        ? Outcome::End::kTimedOut
                  : waited == WAIT_OBJECT_0 + 1 ? Outcome::End::kShutDown
                                                : Outcome::End::kError;
    if (outcome.end == Outcome::End::kError) outcome.code = GetLastError();
    // The buffer and the OVERLAPPED are this call's: the operation is cancelled and its end
    // awaited before they go. A pipe's cancelled operation ends at once. One that was done before
    // the cancel reached it counts as done: a write that the pipe had room for, say, given a
    // deadline already past.
    CancelIoEx(pipe_, &overlapped);
    if (GetOverlappedResult(pipe_, &overlapped, &outcome.bytes, TRUE) != 0) {
      outcome.end = Outcome::End::kDone;
    } else if (const DWORD code = GetLastError(); code != ERROR_OPERATION_ABORTED) {
      outcome.end = Outcome::End::kError;
      outcome.code = code;
    }
    return outcome;
  }
  Outcome outcome;
  if (GetOverlappedResult(pipe_, &overlapped, &outcome.bytes, FALSE) == 0) {
    outcome.end = Outcome::End::kError;
    outcome.code = GetLastError();
  }
  return outcome;
}

IoResult PipeChannel::Result(const Outcome& outcome, std::size_t moved, const char* what) const {
  switch (outcome.end) {
    case Outcome::End::kDone:
      return {IoStatus::kDone, moved, ""};
    case Outcome::End::kTimedOut:
      return {IoStatus::kTimedOut, moved, ""};
    case Outcome::End::kShutDown:
      return {IoStatus::kClosed, moved, ""};
    case Outcome::End::kError:
      break;
  }
  if (Closed(outcome.code)) return {IoStatus::kClosed, moved, ""};
  return {IoStatus::kFailed, moved, std::string("cannot ") + what + " the pipe: " + ErrorText(outcome.code)};
}

IoResult PipeChannel::ReadSome(void* data, std::size_t size, Deadline deadline) {
  if (!Enter()) return {IoStatus::kClosed, 0, ""};
  const DWORD room = static_cast<DWORD>(std::min<std::size_t>(size, kLargestIoBytes));
  Outcome outcome;
  // A read that ends with no byte (a writer's empty write) is made again: a read moves at least one.
  do {
    outcome = Run(false, data, room, deadline);
  } while (outcome.end == Outcome::End::kDone && outcome.bytes == 0 && room > 0 && Clock::now() < deadline);
  Leave();
  if (outcome.end == Outcome::End::kDone && outcome.bytes == 0 && room > 0)
    outcome.end = Outcome::End::kTimedOut;
  // Bytes a cancelled read took are the caller's all the same: they are gone from the pipe.
  if (outcome.bytes > 0) return {IoStatus::kDone, outcome.bytes, ""};
  return Result(outcome, 0, "read");
}

IoResult PipeChannel::WriteOne(const void* data, std::size_t size, Deadline deadline) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  std::size_t moved = 0;
  while (moved < size) {
    const DWORD piece = static_cast<DWORD>(std::min(size - moved, kLargestIoBytes));
    const Outcome outcome = Run(true, const_cast<std::uint8_t*>(at + moved), piece, deadline);
    moved += outcome.bytes;
    if (outcome.end != Outcome::End::kDone) return Result(outcome, moved, "write to");
  }
  return {IoStatus::kDone, moved, ""};
}

IoResult PipeChannel::WriteAll(std::span<const stream::ConstBuffer> parts, Deadline deadline) {
  if (!Enter()) return {IoStatus::kClosed, 0, ""};
  std::size_t total = 0;
  for (const stream::ConstBuffer& part : parts) total += part.size;
  IoResult result;
  if (parts.size() > 1 && total <= kJoinBytes) {
    joined_.resize(total);
    std::size_t at = 0;
    for (const stream::ConstBuffer& part : parts) {
      if (part.size > 0) std::memcpy(joined_.data() + at, part.data, part.size);
      at += part.size;
    }
    result = WriteOne(joined_.data(), total, deadline);
  } else {
    std::size_t moved = 0;
    for (const stream::ConstBuffer& part : parts) {
      result = WriteOne(part.data, part.size, deadline);
      moved += result.bytes;
      if (result.status != IoStatus::kDone) break;
    }
    result.bytes = moved;
  }
  Leave();
  return result;
}

std::optional<std::string> PipeChannel::CheckPeer(stream::Side side, std::string& peer) {
  if (!Enter()) return std::string("the channel is closed");
  const PipeEnd peerEnd = side == stream::Side::kServer ? PipeEnd::kClient : PipeEnd::kServer;
  PipePeer who = PeerOf(pipe_, peerEnd);
  Leave();
  if (who.pid != 0) peer = "pid " + std::to_string(who.pid);
  if (who.process) {
    peerPid_.store(0);
    if (peerProcess_ != nullptr) CloseHandle(peerProcess_);
    peerProcess_ = who.process.release();
    peerPid_.store(who.pid);
  }
  std::string error;
  const std::optional<UserSid> self = UserSid::OfCurrentProcess(error);
  if (!self) return "this process's own user cannot be read: " + error;
  std::string reason = RefusalReason(*self, who, peerEnd);
  if (reason.empty()) return std::nullopt;
  return reason;
}

stream::ProcessKey PipeChannel::PeerProcess() const { return {peerPid_.load(), 0}; }

DWORD PipeChannel::TieTo(HANDLE port, ULONG_PTR key) {
  std::lock_guard lock(mutex_);
  if (shutDown_ || port_ == port) return 0;
  if (port_ != nullptr) return ERROR_INVALID_PARAMETER;
  if (CreateIoCompletionPort(pipe_, port, key, 0) == nullptr) return GetLastError();
  port_ = port;
  return 0;
}

DWORD PipeChannel::StartParkedRead(OVERLAPPED& overlapped) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return ERROR_OPERATION_ABORTED;
  overlapped = OVERLAPPED{};
  // No event: the completion goes to the port. Under Wine a read with an event, or on a pipe tied
  // to no port, would also end with the thread that started it.
  if (ReadFile(pipe_, &parkedBuffer_, 0, nullptr, &overlapped) == 0) {
    // One done at once (bytes are there) queues its packet all the same; a failure queues none.
    const DWORD code = GetLastError();
    if (code != ERROR_IO_PENDING) return code;
  }
  ++users_;
  parked_ = &overlapped;
  return 0;
}

bool PipeChannel::EndParkedRead() {
  std::lock_guard lock(mutex_);
  parked_ = nullptr;
  const bool shutDown = shutDown_;
  LeaveLocked();
  return shutDown;
}

void PipeChannel::CancelParkedRead() {
  std::lock_guard lock(mutex_);
  if (parked_ != nullptr) CancelIoEx(pipe_, parked_);
}

}  // namespace quorl::ipc::named_pipe
