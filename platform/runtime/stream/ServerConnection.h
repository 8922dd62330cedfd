// The server end of one connection: the channels that make it, and the tables they share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Channel.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::stream {

class StreamServer;

// Writes the record that `service` dropped the connection of `peer` for `reason`, allocating
// nothing of its own and never throwing.
void RecordDropped(const std::string& service, const std::string& peer, const char* reason) noexcept;

// A connection is a set of channels, named by its token, all from the process that opened it: one
// stub table, one proxy table, one set of limits for all of them. Each channel is served by a
// thread of its own while busy (ServerChannel). A channel other than the first that the client
// closes between frames leaves alone; the connection ends when its first channel closes or any
// channel is lost (a malformed frame, a deadline), which shuts the others down. When it ends, its
// stubs are dropped so that the objects they served are released.
class ServerConnection final : public ConnectionBase {
 public:
  ServerConnection(std::shared_ptr<StreamServer> server, std::string peer, ProcessKey owner,
                   std::uint64_t token);
  ~ServerConnection() override;

  // `channel` is one more of the connection's. False, with nothing kept, once it has closed.
  bool AddChannel(const std::shared_ptr<Channel>& channel);
  // `channel`, not the first, was closed by the client between frames: it leaves, the rest go on.
  void RemoveChannel(const Channel& channel);
  // Ends the connection and shuts every channel of it down; with a reason, writes the record
  // saying why, and at trace level 2 says it closed, with the reason or `because`. Safe to call
  // more than once, from any thread: only the first call does anything. Allocates nothing of its
  // own but for the trace (the service's `Disconnected` may), so that it serves when memory is out.
  void Close(const char* reason, const char* because);
  void Close(const std::optional<std::string>& reason, const char* because) {
    Close(reason ? reason->c_str() : nullptr, because);
  }

  // A server does not call its clients.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

  std::uint64_t Token() const { return token_; }
  // The process that opened it, whose channels alone may join it.
  const ProcessKey& Owner() const { return owner_; }
  // Tells the connector of it, unless it has closed already. A `Close` meanwhile tells the
  // connector of its end only once it has heard of its start.
  void Announce();

 private:
  const std::shared_ptr<StreamServer> server_;
  const std::string peer_;
  const ProcessKey owner_;
  const std::uint64_t token_;

  std::mutex announceMutex_;  // held while the connector hears of the start; then `announced_` holds

  std::mutex mutex_;  // guards what follows
  std::vector<std::shared_ptr<Channel>> channels_;
  bool closed_ = false;
  bool announced_ = false;
};

}  // namespace quorl::ipc::stream
