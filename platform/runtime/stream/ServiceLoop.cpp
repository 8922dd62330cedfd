// A service's event loop: its threads, its listener, its connections, and the running of requests.
#include "ServiceLoop.h"

#include <exception>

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

}  // namespace

ServiceLoop::ServiceLoop(ServiceRegistration registration, const Settings& settings)
    : registration_(std::move(registration)),
      settings_(settings),
      io_(static_cast<int>(settings.serverThreads)),
      budget_(settings.serverBudgetBytes),
      maxRunning_(settings.serverThreads > 1 ? settings.serverThreads - 1 : 1) {}

ServiceLoop::~ServiceLoop() = default;

std::shared_ptr<ServiceLoop> ServiceLoop::Start(ServiceRegistration registration, const Settings& settings) {
  auto loop = std::make_shared<ServiceLoop>(std::move(registration), settings);
  const std::string& name = loop->registration_.serviceName;
  Failure failure;
  loop->listener_ = Listener::Open(loop->io_, name, failure);
  if (!loop->listener_) {
    if (failure.kind != FailureKind::kAlreadyServed)
      failure.reason = "cannot serve " + name + ": " + failure.reason;
    RuntimeRecord(kev_error, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Start", failure.reason);
    SetLastFailure(std::move(failure));
    return nullptr;
  }
  for (unsigned i = 0; i < settings.serverThreads; ++i)
    loop->threads_.emplace_back([raw = loop.get()] {
      currentLoop = raw;
      for (;;) {
        try {
          raw->io_.run();
          return;
        } catch (const std::exception& error) {
          RuntimeRecord(kev_error, kSource, __LINE__, "quorl::ipc::stream::ServiceLoop::Run",
                        std::string("a handler of the service's event loop failed: ") + error.what());
        }
      }
    });
  asio::post(loop->acceptStrand_, [loop] { loop->Accept(); });
  return loop;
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
      auto connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(stream), peer);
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

void ServiceLoop::Run(const std::shared_ptr<ServerConnection>& connection, std::vector<Frame> frames) {
  std::size_t here = frames.size();  // the index of the frame this thread runs, if any
  {
    std::lock_guard lock(mutex_);
    busy_ += frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (running_ >= maxRunning_) {
        waiting_.emplace_back(connection, std::move(frames[i]));
        continue;
      }
      ++running_;
      if (here == frames.size()) {
        here = i;
        continue;
      }
      asio::post(io_, [self = shared_from_this(), connection, frame = std::move(frames[i])]() mutable {
        self->Serve(std::move(connection), std::move(frame));
      });
    }
  }
  if (here < frames.size()) Serve(connection, std::move(frames[here]));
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
  std::lock_guard lock(mutex_);
  busy_ -= count;
  if (stopping_ && busy_ <= 1) idle_.notify_all();
}

void ServiceLoop::Announce(const std::shared_ptr<ServerConnection>& connection) {
  if (auto connector = registration_.connector.lock()) connector->ClientConnected(connection);
}

void ServiceLoop::Forget(const std::shared_ptr<ServerConnection>& connection, bool announced) {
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
  idle_.wait_until(lock, drained, [this, own] { return busy_ <= own; });
  std::vector<std::shared_ptr<ServerConnection>> open(connections_.begin(), connections_.end());
  lock.unlock();
  for (const auto& connection : open) connection->Close(std::nullopt);
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // it returns from the loop on its own once this request is done
    else
      thread.join();
  }
  threads_.clear();
  if (!onOwnThread) {
    // What the stopped loop still holds (aborted operations, their connections) is let go here.
    io_.restart();
    io_.poll();
    if (!listenerClosed_) listener_->Close();
  }
  if (auto connector = registration_.connector.lock())
    static_cast<IServerListener&>(*connector).Disconnected();
}

}  // namespace quorl::ipc::stream
