// A service's event loop: its threads, its listener, its connections, and the running of requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FrameReader.h"
#include "ServerBudget.h"
#include "Settings.h"
#include "Stream.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

class ServerConnection;

// One io_context run by MERVALOX_SERVER_THREADS threads. The thread whose read completes takes
// the frames, starts the next read and runs the first request itself, while another thread takes
// over waiting for events: no hand-off on the usual path. Further frames of the same read go to
// the other threads. At most one thread fewer than the pool runs requests at once, so that one is
// always left to move frames; requests past that wait, in order, for a thread that finishes one.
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

  asio::io_context& Io() { return io_; }
  const Settings& Config() const { return settings_; }
  const ServiceRegistration& Registration() const { return registration_; }
  ServerBudget& Budget() { return budget_; }

  // For connections: `frames` are taken and in flight; runs the first one on this thread.
  void Run(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames);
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
  // Serves `frame`, then whatever waits for a thread, then gives the running slot back.
  void Serve(std::shared_ptr<ServerConnection> connection, Frame frame);

  const ServiceRegistration registration_;
  const Settings settings_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // The listener is used on this strand alone: accepting and closing never overlap.
  asio::strand<asio::io_context::executor_type> acceptStrand_{io_.get_executor()};
  std::unique_ptr<Listener> listener_;
  ServerBudget budget_;
  std::vector<std::thread> threads_;
  const std::size_t maxRunning_;

  std::mutex mutex_;              // guards what follows
  std::condition_variable idle_;  // `busy_` fell, or the listener closed
  std::unordered_set<std::shared_ptr<ServerConnection>> connections_;
  std::deque<std::pair<std::shared_ptr<ServerConnection>, Frame>> waiting_;  // requests with no thread yet
  std::size_t running_ = 0;                                                  // requests being run
  std::size_t busy_ = 0;  // requests taken and not yet answered
  bool stopping_ = false;
  bool listenerClosed_ = false;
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
