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

// A connection is a set of channels, named by its token: one stub table, one proxy table, one
// set of limits for all of them. Each channel is served by a thread of its own (ServerChannel);
// the connection ends when any of them is lost, which shuts the others down. When it ends, its
// stubs are dropped so that the objects they served are released.
class ServerConnection final : public ConnectionBase {
 public:
  ServerConnection(std::shared_ptr<StreamServer> server, std::string peer, std::uint64_t token);
  ~ServerConnection() override;

  // `channel` is one more of the connection's. False, with nothing kept, once it has closed.
  bool AddChannel(const std::shared_ptr<Channel>& channel);
  // Ends the connection and shuts every channel of it down; with a reason, writes the record
  // saying why. Safe to call more than once, from any thread. Allocates nothing of its own (the
  // service's `Disconnected` may), so that it serves when memory is out.
  void Close(const char* reason);
  void Close(const std::optional<std::string>& reason) { Close(reason ? reason->c_str() : nullptr); }

  // A server does not call its clients.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

  std::uint64_t Token() const { return token_; }
  const std::string& Peer() const { return peer_; }
  // The connector is to be told of it: false once it has closed, when it must not be.
  bool Announce() {
    std::lock_guard lock(mutex_);
    announced_ = !closed_;
    return announced_;
  }

 private:
  const std::shared_ptr<StreamServer> server_;
  const std::string peer_;
  const std::uint64_t token_;

  std::mutex mutex_;  // guards what follows
  std::vector<std::shared_ptr<Channel>> channels_;
  bool closed_ = false;
  bool announced_ = false;
};

}  // namespace quorl::ipc::stream
