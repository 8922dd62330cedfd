// A service: its listener, its accepting thread, its channels' threads, its connections, its stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Channel.h"
#include "ServerBudget.h"
#include "Settings.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

class ServerConnection;

// One thread accepts; each channel it accepts gets a thread of its own (ServerChannel), which
// reads a frame, runs it and writes its reply, so a request that blocks holds its channel alone.
// At MERVALOX_MAX_CHANNELS, or when no thread can be made, a channel is refused with a reason.
// Every thread holds the service by shared ownership: one left running by a stop (an
// implementation that never returns) finds everything it uses still there.
//
// Stopping closes the listener (its socket goes first, so that no new client finds it), lets the
// requests in flight reply within MERVALOX_DRAIN_TIMEOUT_MS, then closes every connection and
// shuts every channel down, and returns once their threads have left, or by the drain deadline and
// a little more. Stopped from one of its own requests, it waits neither for that request nor for
// its thread, which leaves once the request is done.
class StreamServer : public std::enable_shared_from_this<StreamServer> {
 public:
  // Offers `registration.serviceName`, or writes a record saying why not and returns empty.
  static std::shared_ptr<StreamServer> Start(ServiceRegistration registration, const Settings& settings);

  StreamServer(ServiceRegistration registration, const Settings& settings);
  ~StreamServer();

  // Safe to call more than once and from any thread, one of the service's own included.
  void Stop();

  const Settings& Config() const { return settings_; }
  const ServiceRegistration& Registration() const { return registration_; }
  ServerBudget& Budget() { return budget_; }

  // For channels: a new connection for a channel whose hello has no token, `channel` its first.
  // Empty, with `refusal` set, when the service stops or no token can be drawn.
  std::shared_ptr<ServerConnection> Open(const std::shared_ptr<Channel>& channel, const std::string& peer,
                                         std::string& refusal);
  // `channel` joins the live connection `token` names. Empty, with `refusal` set, if none.
  std::shared_ptr<ServerConnection> Join(std::uint64_t token, const std::shared_ptr<Channel>& channel,
                                         std::string& refusal);
  // The first channel of `connection` is greeted; the connector hears of it.
  void Announce(const std::shared_ptr<ServerConnection>& connection);
  // `connection` has closed; the connector hears of it if it heard of its start.
  void Forget(const std::shared_ptr<ServerConnection>& connection, bool announced);
  // A request is read and runs, until its reply is written (or its channel dropped).
  void RequestStarts() { running_.fetch_add(1); }
  void RequestEnds();

 private:
  void Accept();
  // The thread of `channel`, from its hello to its end.
  void Serve(const std::shared_ptr<Channel>& channel, const std::string& peer);
  void TurnAway(Channel& channel, const std::string& peer, const std::string& reason);
  void ThreadEnds();

  const ServiceRegistration registration_;
  const Settings settings_;
  std::unique_ptr<Listener> listener_;
  ServerBudget budget_;
  std::atomic<std::size_t> running_{0};  // requests between their read and their reply
  std::atomic<bool> stopping_{false};    // set under the lock

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // a thread left, a request ended while stopping
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerConnection>> connections_;
  std::unordered_set<Channel*> channels_;  // the channels being served, greeted or not
  std::size_t threads_ = 0;                // the accepting thread and the channels' threads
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
