// A service's event loop: its threads, its listener, its connections, and the running of requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FrameReader.h"
#include "Lane.h"
#include "ServerBudget.h"
#include "Settings.h"
#include "Stream.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

class ServerConnection;

// Where the work runs. Connections live on lanes (see Lane), one per core less the pool, each
// served by one thread that reads its connections and runs the requests it reads right there, in
// order, the further frames of a read after the first. The pool (MERVALOX_SERVER_THREADS threads
// on one io_context) accepts, runs the timers, and takes over a lane whose thread runs a long
// request, so that the lane's other requests and connections go on. Requests of connections on
// the pool run there, at most one fewer at once than it has threads; requests past that wait, in
// order, for a thread that finishes one.
// Where streams cannot move to another event loop after they are accepted (Windows, whose pipe
// handles stay with their completion port), there are no lanes and connections live on the pool.
// Nothing wakes while nothing is pending: no thread polls and no timer ticks.
//
// Stopping stops accepting and removes the service's socket, lets the calls in flight finish and
// send their replies within MERVALOX_DRAIN_TIMEOUT_MS, then closes every connection and joins the
// threads.
class ServiceLoop : public std::enable_shared_from_this<ServiceLoop> {
 public:
  // Offers `registration.serviceName`, or writes a record saying why not and returns empty.
  static std::shared_ptr<ServiceLoop> Start(ServiceRegistration registration, const Settings& settings);

  ServiceLoop(ServiceRegistration registration, const Settings& settings);
  ~ServiceLoop();

  // Safe to call more than once; from a request of this service it does not wait for itself.
  void Stop();

  const Settings& Config() const { return settings_; }
  const ServiceRegistration& Registration() const { return registration_; }
  ServerBudget& Budget() { return budget_; }

  // For connections: `frames` are taken and in flight; runs the first one on this thread when
  // it serves the connection's lane or the pool has room. With `readOn`, the connection's next
  // read starts once that first one has run on the lane, so that its reply goes out first, or at
  // once where the frames go to the pool.
  void Run(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames, bool readOn);
  // `count` requests taken by `Run` have been answered (or dropped with their connection).
  void Finished(std::size_t count);
  // The handshake of `connection` is done; the connector hears of it.
  void Announce(const std::shared_ptr<ServerConnection>& connection);
  // `connection` has closed; the connector hears of it if it heard of its start.
  void Forget(const std::shared_ptr<ServerConnection>& connection, bool announced);

 private:
  void Accept();
  void OnAccept(const std::error_code& error, Stream stream);
  void TurnAway(Stream& stream, const std::string& peer, const std::string& reason);
  // Moves `stream` onto the emptiest lane, where streams can move; returns that lane, if any.
  Lane* Place(Stream& stream);
  // Runs `frame` on the thread serving `lane`, which may be taken over meanwhile; with `readOn`,
  // the connection's next read starts after it, or on the lane's next thread.
  static void RunOnLane(Lane& lane, ServerConnection& connection, Frame frame, bool readOn);
  // Hands `frames` to the pool; the first runs on this thread if `here` and the pool has room.
  void RunOnPool(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames, bool here);
  // Serves `frame`, then whatever waits for a thread, then gives the running slot back.
  void Serve(std::shared_ptr<ServerConnection> connection, Frame frame);
  // A thread of the service: serves `lane`, or the pool, and whatever it is handed after.
  void Work(Lane* lane);

  const ServiceRegistration registration_;
  const Settings settings_;
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{pool_.get_executor()};
  // The listener is used on this strand alone: accepting and closing never overlap.
  asio::strand<asio::io_context::executor_type> acceptStrand_{pool_.get_executor()};
  std::vector<std::unique_ptr<Lane>> lanes_;  // after the pool, whose timers they use
  std::unique_ptr<Listener> listener_;
  ServerBudget budget_;
  std::vector<std::thread> threads_;
  const std::size_t maxRunning_;

  std::mutex mutex_;              // guards what follows
  std::condition_variable idle_;  // `busy_` fell, or the listener closed
  std::unordered_set<std::shared_ptr<ServerConnection>> connections_;
  std::deque<std::pair<std::shared_ptr<ServerConnection>, Frame>> waiting_;  // requests with no thread yet
  std::size_t running_ = 0;                                                  // requests being run by the pool
  // Set under the lock, read by `Finished` without it.
  std::atomic<bool> stopping_{false};
  // Requests taken and not yet answered: counted apart from the lock, which every lane would
  // otherwise take twice a call.
  std::atomic<std::size_t> busy_{0};
  bool listenerClosed_ = false;
  // A service stopped from one of its requests: that request's thread, which cannot be joined,
  // holds the loop until it leaves it.
  std::thread::id detached_;
  std::shared_ptr<ServiceLoop> keepAlive_;
};

// A service offered by a ServiceLoop; destroying it stops it.
class StreamService final : public Service {
 public:
  explicit StreamService(std::shared_ptr<ServiceLoop> loop) : loop_(std::move(loop)) {}
  ~StreamService() override { Stop(); }
  void Stop() override { loop_->Stop(); }

 private:
  std::shared_ptr<ServiceLoop> loop_;
};

}  // namespace quorl::ipc::stream
