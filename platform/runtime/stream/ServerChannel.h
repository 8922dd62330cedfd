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
// a time, and a client that stops reading holds its own thread for that long at most. Bytes beyond
// the first 64 KiB of a frame, request or reply, are reserved in the server budget first, by the
// same deadlines. Whatever ends the loop (a malformed frame, a deadline, the client gone) ends
// the channel's connection, with a record where it is the client's fault.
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
  // The frame of `length` bytes the reader has the header of gets its room in the budget, and then
  // its memory: false when the channel ends (no room in time, a stop), with `drop` saying why.
  bool AwaitRoom(std::uint32_t length, std::optional<std::string>& drop);
  // The pace of a frame charged to the budget: by `check`, `mark` and the least rate must have come.
  struct Pace {
    Deadline check = Deadline::max();
    std::uint32_t mark = 0;
    bool first = true;  // the frame's first window, which need bring nothing
  };
  // False, with `drop` set, when a frame's window has passed without the least rate.
  bool KeepsPace(Pace& pace, std::optional<std::string>& drop);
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
