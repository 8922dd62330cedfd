// One channel of a service: its hello, then read, run, reply, on a thread of its own while busy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "../ConnectionTables.h"
#include "Channel.h"
#include "FrameReader.h"

namespace quorl::ipc::stream {

class ServerConnection;
class StreamServer;

// A channel's life, on the heap: a thread runs it while it is busy, the park holds it while it is
// idle, and a later thread takes it up where the last left it.
//
// `Run` is a thread's loop. The hello must arrive by MERVALOX_HANDSHAKE_TIMEOUT_MS; one without a
// token opens a connection, one with a token joins that connection. Then, over and over: wait for
// a frame, read it whole by its frame deadline, run it right here (ConnectionBase::Dispatch) and
// write its answer by MERVALOX_REPLY_TIMEOUT_MS. The frames of a channel thus run in order, one at
// a time, and a client that stops reading holds its thread for that long at most. A request
// beyond the first 64 KiB is charged to the server budget whole before its memory is made, waiting
// in turn by MERVALOX_SERVER_BUDGET_WAIT_MS while holding nothing, and must then keep the least
// rate; its reply is charged the larger of the two sizes, at once. A channel that has had no frame
// for MERVALOX_CHANNEL_IDLE_MS, with nothing of one read, goes to the park and its thread leaves.
// Whatever else ends the loop (a malformed frame, a deadline, the client gone) ends the channel's
// connection, with a record where it is the client's fault; a channel other than the first that
// the client closes between frames ends alone.
class ServerChannel : public std::enable_shared_from_this<ServerChannel> {
 public:
  ServerChannel(StreamServer& server, std::shared_ptr<Channel> channel, std::string peer, ProcessKey process);
  ~ServerChannel();

  // Serves the channel on the calling thread until it parks or ends.
  void Run();
  // The channel closed while parked, or is given up unserved (the service stops): it ends on the
  // calling thread, which it does not block.
  void Closed();

  const std::shared_ptr<Channel>& Io() const { return channel_; }
  const ProcessKey& Process() const { return process_; }

 private:
  // How reading or serving stopped: a frame to run, the channel idle between frames, the client
  // closing the channel between frames, or an end for any other reason.
  enum class Read { kFrame, kIdle, kHungUp, kEnd };

  // Reads the hello and answers it: true once the channel belongs to a connection.
  bool Greet(std::optional<std::string>& drop);
  void Refuse(const std::string& reason, Deadline deadline);
  // Reads, runs and answers frames until the channel is idle (kIdle) or ends (kHungUp, kEnd).
  Read Serve(std::optional<std::string>& drop);
  // Reads the next whole frame, waiting for its first byte MERVALOX_CHANNEL_IDLE_MS at most; with
  // kEnd, `drop` says why if the client is to blame.
  Read ReadFrame(Frame& frame, std::optional<std::string>& drop);
  // Runs `frame`, whose payload it takes, and writes its answer: false when the channel ends.
  bool Answer(Frame& frame, std::optional<std::string>& drop);
  // Reads the frame of `length` bytes whose header the reader has, begun at `begun`: reserves its
  // room in the budget (waiting for it by MERVALOX_SERVER_BUDGET_WAIT_MS, which is not the
  // frame's time), makes its memory, and reads it whole by its deadline and at the least rate over
  // each second after its first. False when the channel ends, with `drop` saying why if it should.
  bool ReadChargedFrame(std::uint32_t length, Deadline begun, std::optional<std::string>& drop);
  // Why a frame that did not come in time is dropped.
  std::string FrameLate(std::uint32_t largePayload) const;
  // The channel ends: the record (of `drop`, if any) and the connection's end, or this channel's
  // alone when the client closed it between frames (`hungUp`) and it is not the first. Allocates
  // nothing of its own but for a trace, so that it serves when memory is out.
  void End(const char* drop, bool hungUp);
  std::string AtBudget(const std::string& what) const;

  StreamServer& server_;
  const std::shared_ptr<Channel> channel_;
  const std::string peer_;
  const ProcessKey process_;
  FrameReader reader_;
  std::shared_ptr<ServerConnection> connection_;
  bool first_ = false;            // it opened its connection
  bool ended_ = false;            // `End` has run
  StubTable::Recent recentStub_;  // the stub this channel's last request went to
  std::uint64_t charged_ = 0;     // reserved in the server budget for the frame being read or run
};

}  // namespace quorl::ipc::stream
