// The client end of a connection: one stream, its calls told apart by call id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FrameReader.h"
#include "FrameWriter.h"
#include "Settings.h"
#include "Stream.h"
#include "quorl/ipc/ConnectionBase.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace quorl::ipc::stream {

// Many threads may `Send` at once. Each writes its frame into the stream, then waits for its
// reply as leader or follower: the caller that finds no leader reads every reply and hands each to
// the caller waiting for that call id, waking that caller alone; once its own reply is there it
// passes the role to a caller still waiting. A lone caller thus writes and reads on its own
// thread, with no other thread woken.
//
// How frames go out and the leader waits differs by platform. On POSIX a caller that finds
// another writing leaves its frame to that one, which writes every frame left to it before it
// stops, gathered into one system call, so no caller waits for another's write. The leader waits
// for the socket in `poll` and then reads: three system calls a call with the write, and no event
// loop. Frames the socket cannot take at once are finished by the caller writing, waiting for room
// by the deadline of the frame it is at and reading the replies meanwhile when nobody leads. The
// role passes only to callers not writing, so that it never goes to one that would not read. On
// Windows, whose pipes are written through the event loop, the leader runs the connection's
// io_context, which reads the replies and writes an outbox of the frames not yet written.
//
// Every wait of a call ends at its deadline, MERVALOX_CALL_TIMEOUT_MS after it began, when that
// is set: a call outliving it ends the connection. When the connection is lost (the server went
// away, sent a malformed frame, or a call timed out) every waiting and every later call returns
// an empty reply at once, and no late reply can reach another caller. A request the server
// answered with no reply returns an empty reply too, with a record naming its object and method,
// and the connection goes on.
class ClientConnection final : public ConnectionBase {
 public:
  // Connects to `serviceName` and does the handshake, both by MERVALOX_HANDSHAKE_TIMEOUT_MS and by
  // MERVALOX_CALL_TIMEOUT_MS when set. Returns empty, with `failure` set, if not.
  static std::shared_ptr<ClientConnection> Open(const std::string& serviceName,
                                                const std::vector<std::string>& moduleList,
                                                const Settings& settings, Failure& failure);

  ClientConnection(std::string serviceName, std::vector<std::string> moduleList, const Settings& settings);
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

 private:
  // A call waiting for its reply. The table holds it until its reply comes; the caller, and the
  // leader handing it a reply, hold it too, so that it outlives whichever is last.
  struct Waiter {
    std::uint64_t callId = 0;
    std::int32_t objectId = -1;
    std::int32_t methodId = -1;
    bool writing = true;  // its frame is not written yet; guarded by the connection's `mutex_`

    std::mutex mutex;  // guards what follows, and is `wake`'s
    std::condition_variable wake;
    bool done = false;
    bool noReply = false;
    bool lead = false;  // asked to take the leader's role
    std::shared_ptr<ByteStream> reply;
  };

  // Once `self`'s frame is written (or left to the caller writing): waits for its reply, as
  // leader whenever nobody leads, by `deadline`. True once it is there, false when the connection
  // is lost.
  bool Await(Waiter& self, Deadline deadline);
  // Whether `self` has its reply or the connection is lost.
  bool Settled(Waiter& self);
  // Reads as the leader until `self` is done, the connection is lost, or `deadline`.
  void Lead(Waiter& self, Deadline deadline);
  // Passes the role to a caller waiting for its reply, if any.
  void HandOffLocked();
  // Takes the whole frames that have arrived and hands each to its caller.
  void TakeFrames(std::size_t size);
  void Deliver(Frame& frame);
  // Writes `frame` (POSIX: itself, or with the frames of the caller writing now; Windows: now and
  // through the outbox), by `deadline`. False when the connection is lost.
  bool Write(OutgoingFrame frame, Deadline deadline);
  void Lose(const std::string& reason);
  void LoseLocked(const std::string& reason);
  // Ends what the stream's waits and writes are doing, for a lost connection.
  void EndStreamLocked();
  std::string TimeoutText() const;
#if defined(_WIN32)
  void StartRead();
  void OnRead(const std::error_code& error, std::size_t size);
  void WriteNext();
#else
  // One wait for the socket and what it brought: false when `deadline` passed first.
  bool ReadOnce(Deadline deadline);
  // `poll` for the socket by `deadline`; a failure other than an interruption loses the connection.
  int Poll(pollfd& ready, Deadline deadline);
  // What a `recv` returned: frames to take, the end of the stream, or a failure.
  void TakeRead(ssize_t got);
  // Frames to write in order, each with its caller's deadline.
  struct Batch {
    std::vector<OutgoingFrame> frames;
    std::vector<Deadline> deadlines;
  };
  // Writes all of `batch`, waiting for room by the deadline of the frame it is at. False when the
  // connection is lost.
  bool WriteWhole(Batch& batch);
  // Waits for the socket to have room (and, when `lead`, for replies, which it takes) by
  // `deadline`: false when it passed first.
  bool WaitForRoom(bool lead, Deadline deadline);
#endif

  const std::string serviceName_;
  const Settings settings_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<Stream> stream_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> lostFlag_{false};

  FrameReader reader_;  // the leader's alone
#if defined(_WIN32)
  bool reading_ = false;  // a read is pending; the leader's alone

  std::mutex writeMutex_;  // guards what follows
  std::deque<OutgoingFrame> outbox_;
  bool writing_ = false;  // the event loop is writing the outbox
#else
  Batch batch_;  // what the caller writing is writing: that caller's alone

  std::mutex writeMutex_;      // guards what follows
  bool writerActive_ = false;  // a caller is writing; it writes `queued_` too before it stops
  Batch queued_;
#endif

  std::mutex mutex_;  // guards what follows
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
  bool leading_ = false;
  bool lost_ = false;
};

}  // namespace quorl::ipc::stream
