// The server end of one connection, its answers: running a request, the outbox and its writing.
#include <algorithm>
#include <array>

#include "FrameTrace.h"
#include "ServerConnection.h"
#include "ServiceLoop.h"

namespace quorl::ipc::stream {

void ServerConnection::Serve(Frame frame) {
  const Settings& settings = loop_->Config();
  const std::uint32_t requestBytes = frame.header.payloadLength;
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  if (settings.frameTrace) {
    RequestIds(frame.payload.get(), objectId, methodId);
    TraceFrame("server receives request", frame.header.callId, objectId, methodId, requestBytes);
  }
  std::shared_ptr<ByteStream> reply = Dispatch(std::move(frame.payload));
  loop_->Budget().AddComplete(-static_cast<std::int64_t>(requestBytes));
  const wire::FrameHeader header{reply ? reply->Size() : 0u,
                                 reply ? wire::FrameKind::Reply : wire::FrameKind::NoReply,
                                 frame.header.callId};
  if (settings.frameTrace)
    TraceFrame(reply ? "server sends reply" : "server sends no-reply", header.callId, objectId, methodId,
               header.payloadLength);
  Enqueue({OutgoingFrame(header, std::move(reply)), requestBytes, true, false});
}

void ServerConnection::Enqueue(Outgoing outgoing) {
  std::unique_lock lock(writeMutex_);
  if (closed_.load()) {
    lock.unlock();
    if (outgoing.request) Finish(1, outgoing.requestBytes);
    return;
  }
  const bool request = outgoing.request;
  outbox_.push_back(std::move(outgoing));
  if (writing_) return;  // the event loop writes it after what it writes now
  if (request && laneFrames_.load() > 0 && Lane::Served() == home_) {
    if (!holding_) {
      holding_ = true;
      asio::post(stream_.get_executor(), [self = Self()] { self->Flush(); });
    }
    return;
  }
  holding_ = false;
  WriteOutLocked(lock);
}

void ServerConnection::Flush() {
  std::unique_lock lock(writeMutex_);
  if (!holding_) return;
  holding_ = false;
  // Where the event loop writes the outbox, it writes what was held too.
  if (writing_ || closed_.load()) return;
  WriteOutLocked(lock);
}

void ServerConnection::WriteOutLocked(std::unique_lock<std::mutex>& lock) {
  std::size_t served = 0;
  std::uint64_t bytes = 0;
  bool closeAfter = false;
  std::error_code error;
  while (!outbox_.empty()) {
    std::array<OutgoingFrame*, kFramesAtOnce> frames{};
    const std::size_t count = std::min(outbox_.size(), frames.size());
    for (std::size_t i = 0; i < count; ++i) frames[i] = &outbox_[i].frame;
    if (!WriteWithoutWaiting(stream_, std::span(frames.data(), count), error)) break;
    std::size_t done = 0;
    for (; done < count && outbox_.front().frame.Done(); ++done) {
      served += outbox_.front().request ? 1 : 0;
      bytes += outbox_.front().requestBytes;
      closeAfter = closeAfter || outbox_.front().closeAfter;
      outbox_.pop_front();
    }
    if (done < count) break;  // no room for the rest
  }
  if (!error && !outbox_.empty() && !closeAfter) {
    writing_ = true;
    lastWritten_ = Clock::now();
    writeTimer_.expires_after(loop_->Config().replyTimeout);
    writeTimer_.async_wait([self = Self()](const std::error_code& e) { self->OnReplyTimer(e); });
    WriteNextLocked();
  }
  lock.unlock();
  // What was not written is counted by the close.
  if (error) {
    Close("cannot send a reply: " + error.message());
  } else if (closeAfter) {
    Close(std::nullopt);
  }
  if (served > 0) Finish(served, bytes);
}

void ServerConnection::WriteNextLocked() {
  stream_.async_write_some(
      outbox_.front().frame.Rest(),
      [self = Self()](const std::error_code& error, std::size_t size) { self->OnWritten(error, size); });
}

void ServerConnection::OnWritten(const std::error_code& error, std::size_t size) {
  std::size_t served = 0;
  std::uint64_t bytes = 0;
  bool closeAfter = false;
  {
    std::lock_guard lock(writeMutex_);
    if (closed_.load() || outbox_.empty()) return;
    if (!error) {
      lastWritten_ = Clock::now();
      outbox_.front().frame.Advance(size);
      while (!outbox_.empty() && outbox_.front().frame.Done()) {
        served += outbox_.front().request ? 1 : 0;
        bytes += outbox_.front().requestBytes;
        closeAfter = closeAfter || outbox_.front().closeAfter;
        outbox_.pop_front();
      }
      if (outbox_.empty()) {
        writing_ = false;
        writeTimer_.cancel();
      } else if (!closeAfter) {
        WriteNextLocked();
      }
    }
  }
  if (error) {
    Close("cannot send a reply: " + error.message());
  } else if (closeAfter) {
    Close(std::nullopt);
  }
  if (served > 0) Finish(served, bytes);
}

void ServerConnection::OnReplyTimer(const std::error_code& error) {
  const auto timeout = loop_->Config().replyTimeout;
  {
    std::lock_guard lock(writeMutex_);
    if (error || closed_.load() || !writing_) return;
    if (Clock::now() < lastWritten_ + timeout) {
      writeTimer_.expires_at(lastWritten_ + timeout);
      writeTimer_.async_wait([self = Self()](const std::error_code& e) { self->OnReplyTimer(e); });
      return;
    }
  }
  Close("it has taken no byte of its replies for " + SettingText("MERVALOX_REPLY_TIMEOUT_MS", timeout));
}

void ServerConnection::Finish(std::size_t served, std::uint64_t bytes) {
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    inFlight_ -= served;
    bytesInFlight_ -= bytes;
    const auto& limits = loop_->Config().limits;
    resume = paused_ && !closed_.load() && inFlight_ < limits.maxRequestsInFlight &&
             bytesInFlight_ < limits.maxBytesInFlight;
  }
  // Frames may wait in the reader, which the stream knows nothing of: take them on the loop.
  if (resume) asio::post(stream_.get_executor(), [self = Self()] { self->Resume(); });
  loop_->Finished(served);
}

}  // namespace quorl::ipc::stream
