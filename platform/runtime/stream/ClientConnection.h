// The client end of a connection: the channels it opens as its calls overlap.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Channel.h"
#include "ClientChannel.h"
#include "Settings.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::stream {

// Many threads may `Send` at once. A caller takes an idle channel; if none is idle it opens one
// (its hello names the connection's token, so the server joins it to this connection), up to
// MERVALOX_CHANNELS_PER_CONNECTION; at that cap, or once the server refused a further channel, it
// shares the least busy one (ClientChannel). A caller alone on its channel writes and reads on its
// own thread: one write and one blocking read a call.
//
// Every wait of a call ends at its deadline, MERVALOX_CALL_TIMEOUT_MS after it began: a call past
// it returns an empty reply alone, with a record, and the connection goes on. When the connection
// is lost (the server went away, sent a malformed frame, a channel failed) every waiting and every
// later call returns an empty reply at once. A request the server answered with no reply returns
// an empty reply too, with a record naming its object and method, and the connection goes on.
class ClientConnection final : public ConnectionBase {
 public:
  // Opens the first channel to `serviceName` and does its handshake, both by
  // MERVALOX_HANDSHAKE_TIMEOUT_MS and by MERVALOX_CALL_TIMEOUT_MS. Returns empty, with `failure`
  // set, if not.
  static std::shared_ptr<ClientConnection> Open(const std::string& serviceName,
                                                const std::vector<std::string>& moduleList,
                                                const Settings& settings, Failure& failure);

  ClientConnection(std::string serviceName, std::vector<std::string> moduleList, const Settings& settings);
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

  // For channels: the connection is lost, for `reason`; written as a record once.
  void Lose(const std::string& reason);
  std::string TimeoutText() const;

 private:
  // Dials a channel and greets the server with `token_` (0: the first), by `deadline`.
  std::unique_ptr<Channel> OpenChannel(std::uint64_t& token, Deadline deadline, Failure& failure);
  // The channel a call goes on, its `busy` count raised; empty once the connection is lost.
  ClientChannel* Take(Deadline deadline);
  // Opens one more channel for `Take`; empty when the server will not have it.
  ClientChannel* AddChannel(Deadline deadline);
  // The least busy channel, its `busy` count raised.
  ClientChannel* ShareLocked();

  const std::string serviceName_;
  const Settings settings_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> lost_{false};
  std::uint64_t token_ = 0;  // set once by `Open`

  // Only ever added to, under `mutex_`, and published by `count_`: a caller finds an idle channel
  // without a lock, and its channel outlives its call.
  static constexpr std::size_t kMostChannels = 64;
  std::array<std::unique_ptr<ClientChannel>, kMostChannels> channels_;
  std::atomic<std::size_t> count_{0};

  std::mutex mutex_;         // guards what follows, and the adding of channels
  std::size_t opening_ = 0;  // channels being opened
  bool noMore_ = false;      // the server refused a further channel: share those there are
};

}  // namespace quorl::ipc::stream
