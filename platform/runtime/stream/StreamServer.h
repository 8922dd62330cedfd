// A service: its listener, its threads, its park of idle channels, its connections, its stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Channel.h"
#include "RecordRate.h"
#include "ServerBudget.h"
#include "Settings.h"
#include "quorl/diag/kev.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

class ServerChannel;
class ServerConnection;

// One thread accepts. A channel with bytes to read is served by a thread (ServerChannel), which
// reads a frame, runs it and writes its reply, so a request that blocks holds its channel alone.
// A channel idle for MERVALOX_CHANNEL_IDLE_MS goes to the park, where it costs a descriptor and no
// thread; when bytes come, a thread is taken from the few kept warm (kWarmThreads) or started, up
// to MERVALOX_MAX_THREADS at once. A channel that finds no thread waits, first in first out, for
// one to come free; when the system makes no thread, one thread of the service's (the keeper)
// tries again with a growing pause, and the channel's connection goes on.
//
// What a client process holds is counted against it: at most MERVALOX_MAX_CHANNELS_PER_PROCESS
// channels open, and kMostUngreetedPerProcess of them not yet greeted; beyond that, or beyond
// MERVALOX_MAX_CHANNELS for the whole service, a new channel is refused with a reason naming the
// limit, and every other process is served as before. A connection's further channels must come
// from the process that opened it. Refusals, which a peer can cause at will, are recorded at a
// bounded rate. Every thread holds the service by shared ownership: one left running by a stop
// (an implementation that never returns) finds everything it uses still there.
//
// Stopping closes the listener (its socket goes first, so that no new client finds it), lets the
// requests in flight reply within MERVALOX_DRAIN_TIMEOUT_MS, then closes every connection and
// shuts every channel down (the park tears down those it holds, with no thread), and returns once
// the threads have left, or by the drain deadline and a little more. Stopped from one of its own
// requests, it waits neither for that request nor for its thread, which leaves once the request is
// done.
class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Threads that wait for work once their channel parked or ended, rather than leave.
  static constexpr std::size_t kWarmThreads = 2;
  // Channels of one process that have not yet sent their hello, besides the handshake deadline.
  static constexpr std::size_t kMostUngreetedPerProcess = 32;

  // Offers `registration.serviceName`, or writes a record saying why not and returns empty.
  static std::shared_ptr<StreamServer> Start(ServiceRegistration registration, const Settings& settings);

  StreamServer(ServiceRegistration registration, const Settings& settings);
  ~StreamServer();

  // Safe to call more than once and from any thread, one of the service's own included.
  void Stop();

  const Settings& Config() const { return settings_; }
  const ServiceRegistration& Registration() const { return registration_; }
  ServerBudget& Budget() { return budget_; }

  // For channels: a new connection for a channel whose hello has no token, `channel` its first,
  // owned by `process`. Empty, with `refusal` set, when the service stops or no token can be drawn.
  std::shared_ptr<ServerConnection> Open(const std::shared_ptr<Channel>& channel, const std::string& peer,
                                         const ProcessKey& process, std::string& refusal);
  // `channel` of `process` joins the live connection `token` names, if that process opened it.
  // Empty, with `refusal` set, if not.
  std::shared_ptr<ServerConnection> Join(std::uint64_t token, const std::shared_ptr<Channel>& channel,
                                         const ProcessKey& process, std::string& refusal);
  // `channel` has said its hello and belongs to a connection.
  void Greeted(const ServerChannel& channel);
  // `channel` has ended; `greeted` whether it said its hello.
  void ChannelEnds(const ServerChannel& channel, bool greeted);
  // `channel` is idle: it waits in the park, and its thread may leave. False when it cannot.
  bool ParkIdle(const std::shared_ptr<ServerChannel>& channel);
  // The connector hears of `connection`'s start.
  void Announce(const std::shared_ptr<ServerConnection>& connection);
  // `connection` has closed; the connector hears of it if it heard of its start.
  void Forget(const std::shared_ptr<ServerConnection>& connection, bool announced);
  // A refusal of a client (`what`: "refused ..."), written as a warning at a bounded rate.
  void RecordRefusal(const char* source, int line, const char* function, const std::string& what);
  // A connection or channel opened, joined or closed (what `text()` says), as a level-2 trace, at
  // a bounded rate since a peer can open and close them at will. The text is made only when
  // traced; never throws (a trace that finds no memory is left out).
  template <typename Text>
  void TraceChannel(const char* source, int line, const char* function, const Text& text) noexcept {
    if (trace_enabled(2) == 0) return;
    try {
      WriteChannelTrace(source, line, function, text());
    } catch (const std::exception&) {
    }
  }
  // A request is read and runs, until its reply is written (or its channel dropped).
  void RequestStarts() { running_.fetch_add(1); }
  void RequestEnds();

 private:
  struct ProcessCount {
    std::size_t channels = 0;   // open, greeted or not
    std::size_t ungreeted = 0;  // of them, not yet greeted
  };

  void WriteChannelTrace(const char* source, int line, const char* function, const std::string& what);
  void Accept();
  // Why a channel of `process` is refused now, or empty when it is taken; under the lock.
  std::optional<std::string> AdmitLocked(Channel* channel, const ProcessKey& process,
                                         const std::string& peer);
  // `channel` has bytes (or its hello) to be read: a thread takes it up, now or once one is free.
  void Dispatch(std::shared_ptr<ServerChannel> channel);
  // Starts a thread for the queue if one is wanted and allowed. Called under the lock, which it
  // releases.
  void StartWorkerLocked(std::unique_lock<std::mutex>& lock);
  // A thread's life: the channels of the queue, then waiting warm or leaving.
  void Work();
  // The keeper's life: starting threads again after the system made none.
  void Keep();
  void Woken(const std::shared_ptr<ServerChannel>& channel, Park::Event event);
  void TurnAway(Channel& channel, const std::string& peer, const std::string& reason);
  void ThreadEndsLocked();

  const ServiceRegistration registration_;
  const Settings settings_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<stream::Park> park_;
  ServerBudget budget_;
  RecordRate refusals_;
  RecordRate channelTraces_{50};
  RecordRate noThread_;
  std::atomic<std::size_t> running_{0};  // requests between their read and their reply
  std::atomic<bool> stopping_{false};    // set under the lock

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // a thread left, a request ended while stopping
  std::condition_variable work_;     // a channel is queued, or the service stops
  std::condition_variable retry_;    // the keeper is wanted, or the service stops
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerConnection>> connections_;
  std::unordered_set<Channel*> channels_;  // the channels open, greeted or not, busy or parked
  std::unordered_map<ProcessKey, ProcessCount, ProcessKeyHash> processes_;
  std::deque<std::shared_ptr<ServerChannel>> queue_;  // channels waiting for a thread, in order
  std::size_t workers_ = 0;                           // threads that serve channels, busy or warm
  std::size_t warm_ = 0;                              // of them, waiting for a channel
  bool startFailed_ = false;  // the system made no thread for the queue: the keeper tries again
  std::size_t threads_ = 0;   // the accepting thread, the keeper and the workers
};

// A service offered by a StreamServer; destroying it stops it.
class StreamService final : public Service {
 public:
  explicit StreamService(std::shared_ptr<StreamServer> server) : server_(std::move(server)) {}
  ~StreamService() override { Stop(); }
  void Stop() override { server_->Stop(); }

 private:
  std::shared_ptr<StreamServer> server_;
};

}  // namespace quorl::ipc::stream
