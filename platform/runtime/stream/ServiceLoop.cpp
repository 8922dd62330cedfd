// A service's event loop: its threads, its listener, its connections, and the running of requests.
#include "ServiceLoop.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "../RuntimeRecords.h"
#include "FrameWriter.h"
#include "Handshake.h"
#include "ServerConnection.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ServiceLoop";
// The loop whose thread this is, if any: a service stopped from one of its own requests must not
// wait for that request, nor join its own thread.
thread_local const ServiceLoop* currentLoop = nullptr;

// One lane per core, less the pool's threads but one, so that a service with its main thread runs
// at most two threads more than there are cores; at least one lane.
std::size_t LaneCount(unsigned poolThreads) {
  if constexpr (!kStreamsMove) return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(std::size_t{cores} + 1 - std::min(cores, poolThreads), 1, kMaxLanes);
}

}  // namespace

ServiceLoop::ServiceLoop(ServiceRegistration registration, const Settings& settings)
    : registration_(std::move(registration)),
      settings_(settings),
      pool_(static_cast<int>(settings.serverThreads)),
      budget_(settings.serverBudgetBytes),
      maxRunning_(settings.serverThreads > 1 ? settings.serverThreads - 1 : 1) {
  for (std::size_t i = LaneCount(settings.serverThreads); i > 0; --i)
    lanes_.push_back(std::make_unique<Lane>(pool_));
}

ServiceLoop::~ServiceLoop() = default;

std::shared_ptr<ServiceLoop> ServiceLoop::Start(ServiceRegistration registration, const Settings& settings) {
  auto loop = std::make_shared<ServiceLoop>(std::move(registration), settings);
  const std::string& name = loop->registration_.serviceName;
  Failure failure;
  loop->listener_ = Listener::Open(loop->pool_, name, failure);
  if (!loop->listener_) {
    if (failure.kind != FailureKind::kAlreadyServed)
      failure.reason = "cannot serve " + name + ": " + failure.reason;
    RuntimeRecord(kev_error, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Start", failure.reason);
    SetLastFailure(std::move(failure));
    return nullptr;
  }
  for (unsigned i = 0; i < settings.serverThreads; ++i)
    loop->threads_.emplace_back([raw = loop.get()] { raw->Work(nullptr); });
  for (const auto& lane : loop->lanes_)
    loop->threads_.emplace_back([raw = loop.get(), lane = lane.get()] { raw->Work(lane); });
  asio::post(loop->acceptStrand_, [loop] { loop->Accept(); });
  return loop;
}

void ServiceLoop::Work(Lane* lane) {
  currentLoop = this;
  Lane::Serve(lane);
  for (;;) {
    try {
      Lane* served = Lane::Served();
      asio::io_context& io = served != nullptr ? served->Io() : pool_;
      if (io.run_one() == 0 && io.stopped()) break;
    } catch (const std::exception& error) {
      RuntimeRecord(kev_error, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Work",
                    std::string("a handler of the service's event loop failed: ") + error.what());
    }
  }
  std::shared_ptr<ServiceLoop> last;
  {
    std::lock_guard lock(mutex_);
    if (detached_ == std::this_thread::get_id()) last = std::move(keepAlive_);
  }
  // `last` may be the loop's last holder: nothing touches the loop after this.
}

void ServiceLoop::Accept() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  listener_->AsyncAccept([self = shared_from_this()](const std::error_code& error, Stream stream) {
    self->OnAccept(error, std::move(stream));
  });
}

void ServiceLoop::OnAccept(const std::error_code& error, Stream stream) {
  if (error == asio::error::operation_aborted) return;
  if (error) {
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Accept",
                  "service " + registration_.serviceName + " cannot accept a connection at " +
                      listener_->Address() + ": " + error.message() +
                      " (raise the limit of open files, or serve fewer clients)");
  } else {
    PrepareForWritingWithoutWaiting(stream);
    std::string peer;
    if (auto refusal = CheckPeer(stream, Side::kServer, peer)) {
      TurnAway(stream, peer, *refusal);
    } else {
      Lane* lane = Place(stream);
      auto connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(stream), peer, lane);
      bool added = false;
      {
        std::lock_guard lock(mutex_);
        if (!stopping_) added = connections_.insert(connection).second;
      }
      if (added) connection->Start();
    }
  }
  asio::post(acceptStrand_, [self = shared_from_this()] { self->Accept(); });
}

void ServiceLoop::TurnAway(Stream& stream, const std::string& peer, const std::string& reason) {
  // A refusal fits an empty stream's buffer; where the stream cannot be written without waiting,
  // the client learns of it as a closed connection.
  OutgoingFrame refusal(RefusingHello(reason));
  std::error_code ignored;
  WriteWithoutWaiting(stream, refusal, ignored);
  stream.close(ignored);
  RuntimeRecord(
      kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Accept",
      "service " + registration_.serviceName + " refused a connection from " + peer + ": " + reason);
}

Lane* ServiceLoop::Place([[maybe_unused]] Stream& stream) {
  if (lanes_.empty()) return nullptr;
  Lane* emptiest = std::min_element(lanes_.begin(), lanes_.end(), [](const auto& a, const auto& b) {
                     return a->connections.load() < b->connections.load();
                   })->get();
#if !defined(_WIN32)
  std::error_code error;
  Stream moved(emptiest->Io());
  moved.assign(asio::local::stream_protocol(), stream.release(), error);
  if (error) return nullptr;  // left where it was, on the pool
  stream = std::move(moved);
  PrepareForWritingWithoutWaiting(stream);  // a socket's mode is the object's, not the descriptor's
#endif
  ++emptiest->connections;
  return emptiest;
}

void ServiceLoop::Run(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames,
                      bool readOn) {
  Lane* lane = connection->Home();
  if (lane == nullptr || Lane::Served() != lane) {
    if (readOn) connection->ReadOn();
    return RunOnPool(connection, std::move(frames), lane == nullptr);
  }
  busy_ += frames.size();
  // The further frames wait on the lane, in order, for this thread or for the one that takes the
  // lane over should a request run long: short calls made at once wake no other thread.
  connection->LaneFramesWait(frames.size() - 1);
  for (std::size_t i = 1; i < frames.size(); ++i)
    asio::post(lane->Io(), [connection, lane, frame = std::move(frames[i])]() mutable {
      connection->LaneFrameStarts();
      // Unless the lane's loop is being emptied as the service stops.
      if (Lane::Served() == lane) RunOnLane(*lane, *connection, std::move(frame), false);
    });
  RunOnLane(*lane, *connection, std::move(frames.front()), readOn);
}

void ServiceLoop::RunOnLane(Lane& lane, ServerConnection& connection, Frame frame, bool readOn) {
  const std::uint64_t turn = lane.Leave(readOn ? &connection : nullptr);
  connection.Serve(std::move(frame));
  if (lane.Return(turn) && readOn) connection.ReadOn();
}

void ServiceLoop::RunOnPool(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames,
                            bool here) {
  std::size_t mine = frames.size();  // the index of the frame this thread runs, if any
  {
    std::lock_guard lock(mutex_);
    busy_ += frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (running_ >= maxRunning_) {
        waiting_.emplace_back(connection, std::move(frames[i]));
        continue;
      }
      ++running_;
      if (here && mine == frames.size()) {
        mine = i;
        continue;
      }
      asio::post(pool_, [self = shared_from_this(), connection, frame = std::move(frames[i])]() mutable {
        self->Serve(std::move(connection), std::move(frame));
      });
    }
  }
  if (mine < frames.size()) Serve(connection, std::move(frames[mine]));
}

void ServiceLoop::Serve(std::shared_ptr<ServerConnection> connection, Frame frame) {
  for (;;) {
    connection->Serve(std::move(frame));
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    connection = std::move(waiting_.front().first);
    frame = std::move(waiting_.front().second);
    waiting_.pop_front();
  }
}

void ServiceLoop::Finished(std::size_t count) {
  // Stop sets `stopping_` before it looks at `busy_`: one of the two sees the other.
  if (busy_.fetch_sub(count) - count > 1 || !stopping_.load()) return;
  std::lock_guard lock(mutex_);
  idle_.notify_all();
}

void ServiceLoop::Announce(const std::shared_ptr<ServerConnection>& connection) {
  if (auto connector = registration_.connector.lock()) connector->ClientConnected(connection);
}

void ServiceLoop::Forget(const std::shared_ptr<ServerConnection>& connection, bool announced) {
  if (Lane* lane = connection->Home()) --lane->connections;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  if (announced)
    if (auto connector = registration_.connector.lock())
      static_cast<IReceiver&>(*connector).Disconnected(connection);
}

void ServiceLoop::Stop() {
  const bool onOwnThread = currentLoop == this;
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  if (onOwnThread) {
    detached_ = std::this_thread::get_id();
    keepAlive_ = shared_from_this();
  }
  // The socket goes first, so that no new client finds it while the calls in flight finish.
  asio::post(acceptStrand_, [self = shared_from_this()] {
    self->listener_->Close();
    std::lock_guard lock(self->mutex_);
    self->listenerClosed_ = true;
    self->idle_.notify_all();
  });
  const Deadline drained = Clock::now() + settings_.drainTimeout;
  const std::size_t own = onOwnThread ? 1 : 0;  // the request stopping the service
  if (!onOwnThread) idle_.wait_until(lock, drained, [this] { return listenerClosed_; });
  idle_.wait_until(lock, drained, [this, own] { return busy_.load() <= own; });
  std::vector<std::shared_ptr<ServerConnection>> open(connections_.begin(), connections_.end());
  lock.unlock();
  for (const auto& connection : open) connection->Close(std::nullopt);
  work_.reset();
  for (const auto& lane : lanes_) lane->Stop();
  pool_.stop();
  for (const auto& lane : lanes_) lane->Io().stop();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // it returns from the loop on its own once this request is done
    else
      thread.join();
  }
  threads_.clear();
  if (!onOwnThread) {
    // What the stopped loop still holds (aborted operations, their connections) is let go here.
    for (const auto& lane : lanes_) {
      lane->Io().restart();
      lane->Io().poll();
    }
    pool_.restart();
    pool_.poll();
    if (!listenerClosed_) listener_->Close();
  }
  if (auto connector = registration_.connector.lock())
    static_cast<IServerListener&>(*connector).Disconnected();
}

}  // namespace quorl::ipc::stream
