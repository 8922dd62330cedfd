// A service: its listener, its threads, its park of idle channels, its connections, its stop.
#include "StreamServer.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "../RuntimeRecords.h"
#include "FrameWriter.h"
#include "Handshake.h"
#include "ServerChannel.h"
#include "ServerConnection.h"
#include "quorl/ipc/Connector.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/StreamServer";
constexpr const char* kAccept = "quorl::ipc::stream::StreamServer::Accept";
// What a stop waits past the drain deadline for the threads it shut down to leave.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// How long the accepting waits after a failure before it accepts again, so that a failure that
// lasts (no descriptor left) does not fill the log.
constexpr auto kAfterAcceptFailure = std::chrono::milliseconds(100);
// The keeper's pauses between tries to make a thread the system refused: doubling up to a second.
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLongestRetry = std::chrono::milliseconds(1000);
constexpr const char* kNoMemory = "the server has no memory left for it (serve fewer clients)";

// The service whose channel this thread serves, if any: a stop from one of its requests does not
// wait for that request, nor for its own thread.
thread_local const StreamServer* currentServer = nullptr;
// The service whose park's thread this is, if any: a stop from there does not wait for the park.
thread_local const StreamServer* parkOf = nullptr;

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
  std::string error;
  server->park_ = stream::Park::Open(error);
  if (!server->park_) {
    failure = {FailureKind::kOther, "no place can be made for its idle channels: " + error};
  } else {
    server->listener_ = Listener::Open(name, failure);
  }
  if (server->listener_) {
    // Counted before they start: each lowers the count as it leaves.
    server->threads_ = 2;
    bool started = StartThread([server] { server->Keep(); }, server->settings_.threadStackBytes, error);
    if (!started) {
      server->threads_ = 0;
    } else if (!StartThread([server] { server->Accept(); }, server->settings_.threadStackBytes, error)) {
      started = false;
      std::lock_guard lock(server->mutex_);
      --server->threads_;
      server->stopping_ = true;  // the keeper leaves
      server->retry_.notify_all();
    }
    if (!started) {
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
  for (;;) {
    std::shared_ptr<Channel> channel;
    bool admitted = false;  // counted against its process: the channel's own to end from then on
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
      const ProcessKey process = channel->PeerProcess();
      auto served = std::make_shared<ServerChannel>(*this, channel, peer, process);
      std::optional<std::string> refusal;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        refusal = AdmitLocked(channel.get(), process, peer);
      }
      if (refusal) {
        served.reset();
        TurnAway(*channel, peer, *refusal);
        continue;
      }
      admitted = true;
      Dispatch(std::move(served));
    } catch (const std::exception&) {
      // No memory for a channel, say: this client goes unserved, the service goes on. Nothing
      // here allocates.
      if (channel && !admitted) channel->Shutdown();
      FixedText text;
      text << "service " << registration_.serviceName << " cannot accept a connection at "
           << listener_->Address() << ": " << kNoMemory;
      RuntimeRecordNoThrow(kev_warning, kSource, __LINE__, kAccept, text.c_str());
      if (pausedUntilStop()) break;
    }
  }
  std::lock_guard lock(mutex_);
  ThreadEndsLocked();
}

std::optional<std::string> StreamServer::AdmitLocked(Channel* channel, const ProcessKey& process,
                                                     const std::string& peer) {
  const auto found = processes_.find(process);
  const ProcessCount count = found != processes_.end() ? found->second : ProcessCount{};
  if (channels_.size() >= settings_.maxChannels)
    return "it serves " + std::to_string(settings_.maxChannels) +
           " channels, its limit (MERVALOX_MAX_CHANNELS); try again later";
  if (count.channels >= settings_.maxChannelsPerProcess)
    return peer + " holds " + std::to_string(count.channels) +
           " channels, the most one process may (MERVALOX_MAX_CHANNELS_PER_PROCESS); close some of its "
           "connections, or raise the setting";
  if (count.ungreeted >= kMostUngreetedPerProcess)
    return peer + " has " + std::to_string(count.ungreeted) +
           " channels that have not said hello yet, the most one process may; let them finish their "
           "handshake first";
  try {
    channels_.insert(channel);
    ProcessCount& counted = processes_[process];
    ++counted.channels;
    ++counted.ungreeted;
  } catch (const std::bad_alloc&) {
    channels_.erase(channel);
    return "no memory left for its channel";
  }
  return std::nullopt;
}

void StreamServer::Dispatch(std::shared_ptr<ServerChannel> channel) {
  std::unique_lock lock(mutex_);
  bool queued = false;
  if (!stopping_) try {
      queue_.push_back(channel);
      queued = true;
    } catch (const std::bad_alloc&) {
    }
  if (!queued) {
    lock.unlock();
    channel->Closed();
    return;
  }
  channel.reset();  // the queue's now
  if (queue_.size() <= warm_) {
    work_.notify_one();
    return;
  }
  StartWorkerLocked(lock);
}

void StreamServer::StartWorkerLocked(std::unique_lock<std::mutex>& lock) {
  // A warm thread for each queued channel, the most threads already, or the keeper trying again.
  if (queue_.size() <= warm_ || workers_ >= settings_.maxThreads || startFailed_) {
    lock.unlock();
    return;
  }
  ++workers_;
  ++threads_;
  lock.unlock();
  std::string error;
  if (StartThread([self = shared_from_this()] { self->Work(); }, settings_.threadStackBytes, error)) return;
  lock.lock();
  --workers_;
  ThreadEndsLocked();
  startFailed_ = true;
  retry_.notify_all();
  lock.unlock();
  std::string note;
  if (noThread_.Allow(note))
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::StreamServer::Dispatch",
                  "service " + registration_.serviceName +
                      " has no thread for a channel that has bytes for it (" + error +
                      "); the channel waits and the service tries again" + note);
}

void StreamServer::Work() {
  currentServer = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<ServerChannel> channel = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      channel->Run();
      channel.reset();
      lock.lock();
      if (queue_.empty() && workers_ - warm_ == 1) {
        // The last busy thread: what the busy spell made the allocator cache goes back.
        lock.unlock();
        budget_.Settle();
        lock.lock();
      }
      continue;
    }
    if (stopping_ || warm_ >= kWarmThreads) break;
    ++warm_;
    // No deadline: a queued channel or the stop wakes it.
    work_.wait(lock, [this] { return !queue_.empty() || stopping_.load(); });
    --warm_;
  }
  --workers_;
  ThreadEndsLocked();
}

void StreamServer::Keep() {
  std::unique_lock lock(mutex_);
  auto pause = kFirstRetry;
  while (!stopping_) {
    if (!startFailed_) {
      pause = kFirstRetry;
      // No deadline: a failed start or the stop wakes it.
      retry_.wait(lock, [this] { return startFailed_ || stopping_.load(); });
      continue;
    }
    if (retry_.wait_for(lock, pause, [this] { return stopping_.load(); })) break;
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetry);
    startFailed_ = false;
    StartWorkerLocked(lock);
    lock.lock();
    // Started, while more channels wait than threads will take them: the next one soon after.
    if (!startFailed_ && queue_.size() > warm_ && workers_ < settings_.maxThreads) {
      startFailed_ = true;
      pause = kFirstRetry;
    }
  }
  ThreadEndsLocked();
}

bool StreamServer::ParkIdle(const std::shared_ptr<ServerChannel>& channel) {
  if (stopping_.load()) return false;
  std::string error;
  try {
    return park_->Add(
        channel->Io(),
        [self = shared_from_this(), channel](Park::Event event) { self->Woken(channel, event); }, error);
  } catch (const std::bad_alloc&) {
    return false;  // its thread stays with it
  }
}

void StreamServer::Woken(const std::shared_ptr<ServerChannel>& channel, Park::Event event) {
  parkOf = this;
  if (event == Park::Event::kReadable)
    Dispatch(channel);
  else
    channel->Closed();
}

void StreamServer::Greeted(const ServerChannel& channel) {
  std::lock_guard lock(mutex_);
  if (const auto found = processes_.find(channel.Process()); found != processes_.end())
    --found->second.ungreeted;
}

void StreamServer::ChannelEnds(const ServerChannel& channel, bool greeted) {
  std::lock_guard lock(mutex_);
  channels_.erase(channel.Io().get());
  const auto found = processes_.find(channel.Process());
  if (found == processes_.end()) return;
  --found->second.channels;
  if (!greeted) --found->second.ungreeted;
  if (found->second.channels == 0) processes_.erase(found);
}

void StreamServer::TurnAway(Channel& channel, const std::string& peer, const std::string& reason) {
  // A refusal fits an empty channel's buffer: the accepting thread never waits for a client.
  WriteBytes(channel, RefusingHello(reason), Clock::now());
  // The client's hello, if it has come, is read first: a socket closed with bytes unread resets
  // the other end, which would then lose the refusal.
  std::uint8_t hello[1024];
  for (int i = 0; i < 4; ++i)
    if (channel.ReadSome(hello, sizeof hello, Clock::now()).status != IoStatus::kDone) break;
  channel.Shutdown();
  RecordRefusal(kSource, __LINE__, kAccept, "refused a connection from " + peer + ": " + reason);
}

void StreamServer::RecordRefusal(const char* source, int line, const char* function,
                                 const std::string& what) {
  std::string note;
  if (refusals_.Allow(note))
    RuntimeRecord(kev_warning, source, line, function,
                  "service " + registration_.serviceName + " " + what + note);
}

void StreamServer::WriteChannelTrace(const char* source, int line, const char* function,
                                     const std::string& what) {
  std::string note;
  if (channelTraces_.Allow(note))
    RuntimeTrace(source, line, function, "service " + registration_.serviceName + " " + what + note);
}

void StreamServer::ThreadEndsLocked() {
  --threads_;
  changed_.notify_all();
}

std::shared_ptr<ServerConnection> StreamServer::Open(const std::shared_ptr<Channel>& channel,
                                                     const std::string& peer, const ProcessKey& process,
                                                     std::string& refusal) {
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
  auto connection = std::make_shared<ServerConnection>(shared_from_this(), peer, process, token);
  connection->AddChannel(channel);
  connections_.emplace(token, connection);
  return connection;
}

std::shared_ptr<ServerConnection> StreamServer::Join(std::uint64_t token,
                                                     const std::shared_ptr<Channel>& channel,
                                                     const ProcessKey& process, std::string& refusal) {
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(token); found != connections_.end()) connection = found->second;
  }
  if (connection && !(connection->Owner() == process)) {
    refusal =
        "its hello names the token of a connection that another process opened (a connection's "
        "channels all come from the process that opened it; connect anew)";
    return nullptr;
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
  // Parked channels among them are woken closed by the park, which tears them down.
  for (const auto& connection : open) connection->Close(std::nullopt, "the service stops");
  lock.lock();
  // Channels not yet greeted belong to no connection; their threads leave on their own once shut.
  for (Channel* channel : channels_) channel->Shutdown();
  budget_.Stop();  // a thread waiting for room waits on no channel
  std::deque<std::shared_ptr<ServerChannel>> unserved;
  unserved.swap(queue_);
  work_.notify_all();
  retry_.notify_all();
  lock.unlock();
  for (const auto& channel : unserved) channel->Closed();
  unserved.clear();
  // From the park's own thread (a connection's end that stops the service) the park is left to end
  // once its wake returns.
  if (parkOf != this) park_->Close();
  lock.lock();
  // Each request still running (an implementation that does not return) holds its thread.
  changed_.wait_until(lock, drained + kStopGrace, [&] { return threads_ <= running_.load(); });
  lock.unlock();
  if (auto connector = registration_.connector.lock())
    static_cast<IServerListener&>(*connector).Disconnected();
}

}  // namespace quorl::ipc::stream
