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

namespace quorl::ipc::stream {

// Many threads may `Send` at once. Each writes its own frame straight into the stream when it
// has room (never waiting: what the stream cannot take now goes to an outbox that the event loop
// writes), then waits for its reply as leader or follower. The connection's event loop is run by
// its callers: the one that finds no leader becomes it and runs the loop, which reads every reply
// and hands each to the caller waiting for that call id; once its own reply is there it passes the
// role to a caller still waiting. A lone caller thus writes and reads on its own thread, with no
// other thread woken.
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
  struct Waiter {
    std::uint64_t callId = 0;
    std::int32_t objectId = -1;
    std::int32_t methodId = -1;
    bool done = false;
    bool noReply = false;
    std::shared_ptr<ByteStream> reply;
    std::condition_variable wake;
  };

  // Runs the event loop as the leader until `self` is done, the connection is lost, or `deadline`.
  void Lead(Waiter& self, Deadline deadline);
  void StartRead();
  void OnRead(const std::error_code& error, std::size_t size);
  void Deliver(Frame& frame);
  // Writes `frame` now or through the outbox. False when the stream failed.
  bool Write(OutgoingFrame frame);
  void WriteNext();
  void Lose(const std::string& reason);
  void LoseLocked(const std::string& reason);
  std::string TimeoutText() const;

  const std::string serviceName_;
  const Settings settings_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<Stream> stream_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> lostFlag_{false};

  FrameReader reader_;    // the leader's alone
  bool reading_ = false;  // a read is pending; the leader's alone

  std::mutex writeMutex_;  // guards what follows
  std::deque<OutgoingFrame> outbox_;
  bool writing_ = false;  // the event loop is writing the outbox

  std::mutex mutex_;  // guards what follows
  std::unordered_map<std::uint64_t, Waiter*> waiters_;
  bool leading_ = false;
  bool lost_ = false;
};

}  // namespace quorl::ipc::stream
