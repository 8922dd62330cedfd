// The server end of one connection: its handshake, its reading within budgets, and its closing.
#include "ServerConnection.h"

#include "../RuntimeRecords.h"
#include "Handshake.h"
#include "ServiceLoop.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ServerConnection";

}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<ServiceLoop> loop, Stream stream, std::string peer,
                                   Lane* home)
    : ConnectionBase(true, loop->Registration().moduleList, loop->Registration().rootStubFactory,
                     loop->Config().limits),
      loop_(std::move(loop)),
      peer_(std::move(peer)),
      home_(home),
      stream_(std::move(stream)),
      reader_(loop_->Config().limits.maxFrameBytes, true),
      readTimer_(stream_.get_executor()),
      writeTimer_(stream_.get_executor()) {}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ServerConnection> ServerConnection::Self() {
  return std::static_pointer_cast<ServerConnection>(shared_from_this());
}

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream> /*request*/, bool /*wait*/) {
  return nullptr;
}

void ServerConnection::Start() {
  std::lock_guard lock(mutex_);
  const auto timeout = loop_->Config().handshakeTimeout;
  if (timeout.count() > 0) {
    readTimer_.expires_after(timeout);
    readTimer_.async_wait([self = Self(), timeout](const std::error_code& error) {
      if (error || self->greeted_.load()) return;
      self->Close("it sent no complete hello within " +
                  SettingText("MERVALOX_HANDSHAKE_TIMEOUT_MS", timeout));
    });
  }
  StartReadLocked();
}

void ServerConnection::StartReadLocked() {
  if (reading_ || closed_.load()) return;
  reading_ = true;
  std::size_t room = 0;
  std::uint8_t* at = reader_.Room(room);
  // Closing takes the same lock, so a read never starts on a closed stream; the event loop does the
  // read itself under its lock of the descriptor, which a close from another thread takes too.
  stream_.async_read_some(
      asio::buffer(at, room),
      [self = Self()](const std::error_code& error, std::size_t size) { self->OnRead(error, size); });
}

void ServerConnection::ReadOn() {
  std::lock_guard lock(mutex_);
  StartReadLocked();
}

void ServerConnection::LaneTakenOver() {
  asio::post(stream_.get_executor(), [self = Self()] { self->ReadOn(); });
}

void ServerConnection::OnRead(const std::error_code& error, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
    if (closed_.load()) return;
    if (!error) {
      reader_.Commit(size);
      lastBytes_ = Clock::now();
    }
  }
  // The client closed, or the stream failed: either way it is gone.
  if (error) return Close(std::nullopt);
  Pump();
}

void ServerConnection::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_ || closed_.load()) return;
    paused_ = false;
  }
  Pump();
}

void ServerConnection::Pump() {
  const Settings& settings = loop_->Config();
  ServerBudget& budget = loop_->Budget();
  std::vector<Frame> frames;
  std::optional<std::string> drop;
  std::optional<Outgoing> hello;
  bool readOn = false;  // the next read is left to the service's running of the frames
  {
    std::unique_lock lock(mutex_);
    if (closed_.load()) return;
    if (!greeted_.load()) {
      hello = GreetLocked();
      if (!hello) return StartReadLocked();
      if (hello->closeAfter) {
        lock.unlock();
        return Enqueue(std::move(*hello));
      }
    }
    wire::ParseStatus status = wire::ParseStatus::Incomplete;
    std::string error;
    while (inFlight_ < settings.limits.maxRequestsInFlight &&
           bytesInFlight_ < settings.limits.maxBytesInFlight) {
      Frame frame;
      status = reader_.Next(frame, error);
      if (status != wire::ParseStatus::Complete) break;
      ++inFlight_;
      bytesInFlight_ += frame.header.payloadLength;
      budget.AddComplete(frame.header.payloadLength);
      frames.push_back(std::move(frame));
    }
    const std::uint64_t held = reader_.HeldBytes();
    budget.AddPartial(static_cast<std::int64_t>(held - held_));
    held_ = held;
    if (!reader_.InFrame()) budget.FrameEnded(this);
    if (status == wire::ParseStatus::Invalid) {
      drop = error;
    } else if (inFlight_ >= settings.limits.maxRequestsInFlight ||
               bytesInFlight_ >= settings.limits.maxBytesInFlight) {
      paused_ = true;  // the request that finishes next resumes it
    } else if (!budget.HasRoom() && !budget.MayRead(this, reader_.InFrame(), [self = Self()] {
                 asio::post(self->stream_.get_executor(), [self] { self->Resume(); });
               })) {
      paused_ = true;
    } else {
      readOn = !frames.empty();
      if (!readOn) StartReadLocked();
      if (reader_.InFrame()) ArmFrameTimerLocked();
    }
  }
  if (hello) {
    Enqueue(std::move(*hello));
    announced_ = true;
    loop_->Announce(Self());
  }
  if (drop) return Close(drop);
  if (!frames.empty()) loop_->Run(Self(), std::move(frames), readOn);
}

std::optional<ServerConnection::Outgoing> ServerConnection::GreetLocked() {
  std::size_t size = 0;
  const std::uint8_t* data = reader_.Buffered(size);
  const wire::HelloResult<wire::ClientHello> parsed = wire::ParseClientHello(data, size);
  if (parsed.status == wire::ParseStatus::Incomplete) return std::nullopt;
  const ServiceRegistration& registration = loop_->Registration();
  std::optional<std::string> refusal =
      parsed.status == wire::ParseStatus::Invalid
          ? std::optional<std::string>(parsed.error)
          : RefusalOf(parsed.hello, registration.serviceName, registration.moduleList);
  if (refusal) {
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServerConnection::Greet",
                  "service " + registration.serviceName + " refused a client (" + peer_ + "): " + *refusal);
    return Outgoing{OutgoingFrame(RefusingHello(*refusal)), 0, false, true};
  }
  reader_.Consume(parsed.consumed);
  greeted_ = true;
  readTimer_.cancel();
  return Outgoing{OutgoingFrame(AcceptingHello(registration.moduleList.size())), 0, false, false};
}

void ServerConnection::ArmFrameTimerLocked() {
  if (readTimerArmed_) return;
  readTimerArmed_ = true;
  readTimer_.expires_at(lastBytes_ + loop_->Config().frameTimeout);
  readTimer_.async_wait([self = Self()](const std::error_code& error) { self->OnFrameTimer(error); });
}

void ServerConnection::OnFrameTimer(const std::error_code& error) {
  const auto timeout = loop_->Config().frameTimeout;
  {
    std::lock_guard lock(mutex_);
    readTimerArmed_ = false;
    // Only a frame whose bytes the client stopped sending counts; not one this server holds back.
    if (error || closed_.load() || paused_ || !reader_.InFrame()) return;
    if (Clock::now() < lastBytes_ + timeout) return ArmFrameTimerLocked();
  }
  Close("the rest of a frame did not come within " + SettingText("MERVALOX_FRAME_TIMEOUT_MS", timeout));
}

void ServerConnection::Close(const std::optional<std::string>& reason) {
  if (closed_.exchange(true)) return;
  std::size_t unsent = 0;
  std::uint64_t unsentBytes = 0;
  std::uint64_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    std::lock_guard writeLock(writeMutex_);
    for (const Outgoing& outgoing : outbox_) {
      unsent += outgoing.request ? 1 : 0;
      unsentBytes += outgoing.requestBytes;
      freed += outgoing.frame.Size();
    }
    outbox_.clear();
    freed += held_;
    readTimer_.cancel();
    writeTimer_.cancel();
    std::error_code ignored;
    stream_.close(ignored);
    loop_->Budget().AddPartial(-static_cast<std::int64_t>(held_));
    held_ = 0;
  }
  loop_->Budget().FrameEnded(this);
  if (reason)
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServerConnection::Close",
                  "service " + loop_->Registration().serviceName + " dropped the connection of " + peer_ +
                      ": " + *reason + "; its other clients are still served");
  // Stubs hold the connection and the connection's table holds the stubs: dropping them breaks
  // that cycle and releases the objects they served.
  DropStubs();
  loop_->Forget(Self(), announced_.load());
  if (unsent > 0) Finish(unsent, unsentBytes);
  if (freed > 0) loop_->Budget().Freed(freed);
}

}  // namespace quorl::ipc::stream
