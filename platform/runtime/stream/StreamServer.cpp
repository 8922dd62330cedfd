// A service: its listener, its accepting thread, its channels' threads, its connections, its stop.
#include "StreamServer.h"

#include <exception>
#include <vector>

#include "../RuntimeRecords.h"
#include "FrameWriter.h"
#include "Handshake.h"
#include "ServerChannel.h"
#include "ServerConnection.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/StreamServer";
constexpr const char* kAccept = "quorl::ipc::stream::StreamServer::Accept";
// What a stop waits past the drain deadline for the threads it shut down to leave.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// How long the accepting waits after a failure before it accepts again, so that a failure that
// lasts (no descriptor left) does not fill the log.
constexpr auto kAfterAcceptFailure = std::chrono::milliseconds(100);
constexpr const char* kNoMemory = "the server has no memory left for it (serve fewer clients)";

// The service whose channel this thread serves, if any: a stop from one of its requests does not
// wait for that request, nor for its own thread.
thread_local const StreamServer* currentServer = nullptr;

}  // namespace

StreamServer::StreamServer(ServiceRegistration registration, const Settings& settings)
    : registration_(std::move(registration)),
      settings_(settings),
      budget_(settings.serverBudgetBytes, settings.BudgetPerProcess()) {}

StreamServer::~StreamServer() = default;

std::shared_ptr<StreamServer> StreamServer::Start(ServiceRegistration registration,
                                                  const Settings& settings) {
  auto server = std::make_shared<StreamServer>(std::move(registration), settings);
  const std::string& name = server->registration_.serviceName;
  Failure failure;
  server->listener_ = Listener::Open(name, failure);
  std::string error;
  if (server->listener_) {
    server->threads_ = 1;
    if (!StartThread([server] { server->Accept(); }, server->settings_.threadStackBytes, error)) {
      server->threads_ = 0;
      server->listener_->Close();
      server->listener_.reset();
      failure = {FailureKind::kOther, "no thread can be made to accept its clients: " + error};
    }
  }
  if (!server->listener_) {
    if (failure.kind != FailureKind::kAlreadyServed)
      failure.reason = "cannot serve " + name + ": " + failure.reason;
    RuntimeRecord(kev_error, kSource, __LINE__, "quorl::ipc::stream::StreamServer::Start", failure.reason);
    SetLastFailure(std::move(failure));
    return nullptr;
  }
  return server;
}

void StreamServer::Accept() {
  // True once the service stops: after a failure the accepting waits before it accepts again.
  const auto pausedUntilStop = [this] {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kAfterAcceptFailure, [this] { return stopping_.load(); });
  };
  // `channel` was counted for a thread that did not start.
  const auto uncount = [this](Channel* channel) {
    std::lock_guard lock(mutex_);
    channels_.erase(channel);
    --threads_;
  };
  for (;;) {
    std::shared_ptr<Channel> channel;
    bool counted = false;  // `channel` is in `channels_` and its thread in `threads_`, not started
    try {
      IoResult result;
      channel = listener_->Accept(Deadline::max(), result);
      if (!channel) {
        if (result.status == IoStatus::kClosed) break;
        RuntimeRecord(kev_warning, kSource, __LINE__, kAccept,
                      "service " + registration_.serviceName + " cannot accept a connection at " +
                          listener_->Address() + ": " + result.error +
                          " (raise the limit of open files, or serve fewer clients)");
        if (pausedUntilStop()) break;
        continue;
      }
      std::string peer;
      if (auto refusal = channel->CheckPeer(Side::kServer, peer)) {
        TurnAway(*channel, peer, *refusal);
        continue;
      }
      bool full = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        full = channels_.size() >= settings_.maxChannels;
        if (!full) {
          channels_.insert(channel.get());
          ++threads_;
          counted = true;
        }
      }
      if (full) {
        TurnAway(*channel, peer,
                 "it serves " + std::to_string(settings_.maxChannels) +
                     " channels, its limit (MERVALOX_MAX_CHANNELS); try again later");
        continue;
      }
      std::string error;
      if (StartThread([self = shared_from_this(), channel, peer] { self->Serve(channel, peer); },
                      settings_.threadStackBytes, error)) {
        counted = false;  // the thread's now
        continue;
      }
      uncount(channel.get());
      counted = false;
      TurnAway(*channel, peer, "no thread can be made for its channel: " + error);
    } catch (const std::exception&) {
      // No memory for a channel, say: this client goes unserved, the service goes on. Nothing
      // here allocates.
      if (counted) uncount(channel.get());
      if (channel) channel->Shutdown();
      FixedText text;
      text << "service " << registration_.serviceName << " cannot accept a connection at "
           << listener_->Address() << ": " << kNoMemory;
      RuntimeRecordNoThrow(kev_warning, kSource, __LINE__, kAccept, text.c_str());
      if (pausedUntilStop()) break;
    }
  }
  ThreadEnds();
}

void StreamServer::TurnAway(Channel& channel, const std::string& peer, const std::string& reason) {
  // A refusal fits an empty channel's buffer: the accepting thread never waits for a client.
  WriteBytes(channel, RefusingHello(reason), Clock::now());
  channel.Shutdown();
  RuntimeRecord(
      kev_warning, kSource, __LINE__, kAccept,
      "service " + registration_.serviceName + " refused a connection from " + peer + ": " + reason);
}

void StreamServer::Serve(const std::shared_ptr<Channel>& channel, const std::string& peer) {
  currentServer = this;
  ServerChannel(*this, channel, peer).Run();
  {
    std::lock_guard lock(mutex_);
    channels_.erase(channel.get());
  }
  ThreadEnds();
}

void StreamServer::ThreadEnds() {
  std::lock_guard lock(mutex_);
  --threads_;
  changed_.notify_all();
}

std::shared_ptr<ServerConnection> StreamServer::Open(const std::shared_ptr<Channel>& channel,
                                                     const std::string& peer, std::string& refusal) {
  std::uint64_t token = 0;
  std::string error;
  std::lock_guard lock(mutex_);
  do {
    if (!RandomToken(token, error)) {
      refusal = "no connection token can be drawn: " + error;
      return nullptr;
    }
  } while (token == 0 || connections_.count(token) > 0);
  if (stopping_) {
    refusal = "the service is stopping";
    return nullptr;
  }
  auto connection = std::make_shared<ServerConnection>(shared_from_this(), peer, token);
  connection->AddChannel(channel);
  connections_.emplace(token, connection);
  return connection;
}

std::shared_ptr<ServerConnection> StreamServer::Join(std::uint64_t token,
                                                     const std::shared_ptr<Channel>& channel,
                                                     std::string& refusal) {
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(token); found != connections_.end()) connection = found->second;
  }
  if (connection && connection->AddChannel(channel)) return connection;
  refusal = "its hello names connection token " + std::to_string(token) +
            ", which is no live connection of " + registration_.serviceName + " (connect anew)";
  return nullptr;
}

void StreamServer::Announce(const std::shared_ptr<ServerConnection>& connection) {
  if (auto connector = registration_.connector.lock()) connector->ClientConnected(connection);
}

void StreamServer::Forget(const std::shared_ptr<ServerConnection>& connection, bool announced) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection->Token());
  }
  if (announced)
    if (auto connector = registration_.connector.lock())
      static_cast<IReceiver&>(*connector).Disconnected(connection);
}

void StreamServer::RequestEnds() {
  // Stop sets `stopping_` before it looks at `running_`: one of the two sees the other.
  running_.fetch_sub(1);
  if (!stopping_.load()) return;
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void StreamServer::Stop() {
  const std::size_t own = currentServer == this ? 1 : 0;  // the request stopping the service
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  const Deadline drained = Clock::now() + settings_.drainTimeout;
  lock.unlock();
  listener_->Close();
  lock.lock();
  changed_.wait_until(lock, drained, [&] { return running_.load() <= own; });
  std::vector<std::shared_ptr<ServerConnection>> open;
  for (const auto& [token, connection] : connections_) open.push_back(connection);
  lock.unlock();
  for (const auto& connection : open) connection->Close(std::nullopt);
  lock.lock();
  // Channels not yet greeted belong to no connection; their threads leave on their own once shut.
  for (Channel* channel : channels_) channel->Shutdown();
  budget_.Stop();  // a thread waiting for room waits on no channel
  // Each request still running (an implementation that does not return) holds its thread.
  changed_.wait_until(lock, drained + kStopGrace, [&] { return threads_ <= running_.load(); });
  lock.unlock();
  if (auto connector = registration_.connector.lock())
    static_cast<IServerListener&>(*connector).Disconnected();
}

}  // namespace quorl::ipc::stream
