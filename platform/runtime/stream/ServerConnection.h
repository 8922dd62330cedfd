// The server end of one connection: its handshake, its reading within budgets, and its outbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "FrameWriter.h"
#include "Lane.h"
#include "Stream.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::stream {

class ServiceLoop;

// One read is pending at a time. Its handler takes the whole frames that have arrived, as many as
// the connection's in-flight budget (MERVALOX_MAX_REQUESTS_IN_FLIGHT, MERVALOX_MAX_BYTES_IN_FLIGHT)
// allows, and hands them to the service to run; the next read starts once the first of them has run
// on the lane (or the lane was taken over from it), or at once where they run elsewhere. A
// connection at its budget, or a server at its MERVALOX_SERVER_BUDGET_BYTES, is not read until a
// request finishes. A request stays in flight until its reply is written. Replies are written at
// once when the stream has room; otherwise they wait in the outbox, in order, which the event loop
// writes. The replies of requests read together and run one after another on the lane go out
// together, in one write when the stream has room; should one of those requests run long, the
// others' replies are sent once the lane's next thread reaches the flush queued behind them. A
// client that stops reading thus holds no thread and at most its in-flight budget of replies, and
// is dropped once its replies have waited MERVALOX_REPLY_TIMEOUT_MS without a byte taken.
//
// Timers run only while something is pending: the hello (MERVALOX_HANDSHAKE_TIMEOUT_MS), a frame
// begun whose bytes stopped coming (MERVALOX_FRAME_TIMEOUT_MS), replies waiting in the outbox.
// A malformed or oversized frame drops the connection with a record; the others go on. When the
// connection ends, its stubs are dropped so that the objects they served are released.
class ServerConnection final : public ConnectionBase, public Lane::Hook {
 public:
  // `home`: the lane `stream` lives on, or none (the service's pool).
  ServerConnection(std::shared_ptr<ServiceLoop> loop, Stream stream, std::string peer, Lane* home);
  ~ServerConnection() override;

  // Arms the handshake deadline and starts reading. Once, after it is made.
  void Start();
  // Runs one request and sends its answer. On any thread.
  void Serve(Frame frame);
  // Ends the connection; with a reason, writes the record saying why. Safe to call more than once.
  void Close(const std::optional<std::string>& reason);

  // A server does not call its clients.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

  const std::string& Peer() const { return peer_; }
  Lane* Home() const { return home_; }

  // `count` more requests of this connection wait on its lane, to run right after the one
  // running now; `LaneFrameStarts` as each begins. While some wait, replies are held back to go
  // out with theirs in one write.
  void LaneFramesWait(std::size_t count) { laneFrames_ += count; }
  void LaneFrameStarts() { --laneFrames_; }
  // Starts the next read, which a request run right after its read holds back until it is done.
  void ReadOn();
  // That request runs long, and another thread serves the lane now: that one starts the read.
  void LaneTakenOver() override;

 private:
  struct Outgoing {
    OutgoingFrame frame;
    std::uint32_t requestBytes = 0;
    bool request = false;     // answers a request, which is in flight until it is written
    bool closeAfter = false;  // a refusing hello: the connection ends once it is written
  };

  std::shared_ptr<ServerConnection> Self();
  void StartReadLocked();
  void OnRead(const std::error_code& error, std::size_t size);
  // Takes what the reader holds and decides whether to read on. On the event loop.
  void Pump();
  void Resume();
  // The answer to the client's hello once it has arrived whole (a refusal ends the connection
  // once written); nothing while more bytes are needed.
  std::optional<Outgoing> GreetLocked();
  void ArmFrameTimerLocked();
  void OnFrameTimer(const std::error_code& error);
  void Enqueue(Outgoing outgoing);
  // Sends what replies are held back.
  void Flush();
  // Writes what the stream takes now of the outbox, gathered; the event loop writes the rest.
  void WriteOutLocked(std::unique_lock<std::mutex>& lock);
  void WriteNextLocked();
  void OnWritten(const std::error_code& error, std::size_t size);
  void OnReplyTimer(const std::error_code& error);
  void Finish(std::size_t served, std::uint64_t bytes);

  const std::shared_ptr<ServiceLoop> loop_;
  const std::string peer_;
  Lane* const home_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> announced_{false};  // the connector was told of it
  std::atomic<std::size_t> laneFrames_{0};

  std::mutex mutex_;  // guards the reading side, the flow counts and `stream_`'s closing
  Stream stream_;
  FrameReader reader_;
  std::atomic<bool> greeted_{false};
  bool reading_ = false;
  bool paused_ = false;  // not read until a request finishes or the server budget has room
  std::size_t inFlight_ = 0;
  std::uint64_t bytesInFlight_ = 0;
  std::uint64_t held_ = 0;  // what this connection has charged the server budget for partial frames
  asio::steady_timer readTimer_;
  bool readTimerArmed_ = false;
  Deadline lastBytes_{};

  std::mutex writeMutex_;  // guards what follows
  std::deque<Outgoing> outbox_;
  bool writing_ = false;  // the event loop writes the outbox
  bool holding_ = false;  // the outbox holds replies back, and a flush waits on the lane
  asio::steady_timer writeTimer_;
  Deadline lastWritten_{};
};

}  // namespace quorl::ipc::stream
