// One channel of a service, served by a thread of its own: its hello, then read, run, reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Channel.h"
#include "FrameReader.h"
#include "quorl/ipc/ConnectionTables.h"

namespace quorl::ipc::stream {

class ServerConnection;
class StreamServer;

// The thread's loop. The hello must arrive by MERVALOX_HANDSHAKE_TIMEOUT_MS; one without a token
// opens a connection, one with a token joins that connection. Then, over and over: wait for a
// frame (with no deadline while nothing of one has come: a stop wakes it by shutting the channel
// down), read it whole by its frame deadline, run it right here (ConnectionBase::Dispatch) and
// write its answer by MERVALOX_REPLY_TIMEOUT_MS. The frames of a channel thus run in order, one at
// a time, and a client that stops reading holds its own thread for that long at most. A request
// beyond the first 64 KiB is charged to the server budget whole before its memory is made, waiting
// in turn by MERVALOX_SERVER_BUDGET_WAIT_MS while holding nothing, and must then keep the least
// rate; its reply is charged the larger of the two sizes, at once. Whatever ends the loop (a malformed frame,
// a deadline, the client gone) ends the channel's connection, with a record where it is the client's fault.
class ServerChannel {
 public:
  ServerChannel(StreamServer& server, std::shared_ptr<Channel> channel, std::string peer);
  ~ServerChannel();

  void Run();

 private:
  // Reads the hello and answers it: true once the channel belongs to a connection.
  bool Greet(std::optional<std::string>& drop);
  void Refuse(const std::string& reason, Deadline deadline);
  // Reads the next whole frame: false when the channel ends, with `drop` saying why if it should.
  bool ReadFrame(Frame& frame, std::optional<std::string>& drop);
  // Runs `frame`, whose payload it takes, and writes its answer: false when the channel ends.
  bool Answer(Frame& frame, std::optional<std::string>& drop);
  // Reads the frame of `length` bytes whose header the reader has, begun at `begun`: reserves its
  // room in the budget (waiting for it by MERVALOX_SERVER_BUDGET_WAIT_MS, which is not the
  // frame's time), makes its memory, and reads it whole by its deadline and at the least rate over
  // each second after its first. False when the channel ends, with `drop` saying why if it should.
  bool ReadChargedFrame(std::uint32_t length, Deadline begun, std::optional<std::string>& drop);
  // Why a frame that did not come in time is dropped.
  std::string FrameLate(std::uint32_t largePayload) const;
  std::string AtBudget(const std::string& what) const;

  StreamServer& server_;
  const std::shared_ptr<Channel> channel_;
  const std::string peer_;
  FrameReader reader_;
  std::shared_ptr<ServerConnection> connection_;
  StubTable::Recent recentStub_;  // the stub this channel's last request went to
  std::uint64_t charged_ = 0;     // reserved in the server budget for the frame being read or run
};

}  // namespace quorl::ipc::stream
