// The client end of a connection on Windows: the leader runs the connection's event loop, which
// reads the replies and writes an outbox.
#include "ClientConnection.h"

namespace quorl::ipc::stream {

void ClientConnection::Lead(Waiter& self, Deadline deadline) {
  StartRead();
  for (;;) {
    if (Settled(self)) return;
    if (io_.stopped()) io_.restart();
    const std::size_t ran = deadline == Deadline::max() ? io_.run_one() : io_.run_one_until(deadline);
    if (ran == 0 && Clock::now() >= deadline && !Settled(self)) Lose(TimeoutText());
  }
}

void ClientConnection::StartRead() {
  if (reading_ || lostFlag_.load()) return;
  reading_ = true;
  std::size_t room = 0;
  std::uint8_t* at = reader_.Room(room);
  // The stream is closed only on the event loop, where this runs: nothing to hold.
  stream_->async_read_some(asio::buffer(at, room),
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

}  // namespace quorl::ipc::stream
