// The client end of a connection: the channels it opens as its calls overlap.
#include "ClientConnection.h"

#include <algorithm>

#include "../RuntimeRecords.h"
#include "FrameTrace.h"
#include "Handshake.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ClientConnection";
constexpr const char* kSend = "quorl::ipc::stream::ClientConnection::Send";

// The channel this thread called on last, tried first: a caller that keeps to one channel keeps
// to one server thread, as a thread with a connection of its own does, and finds it idle at once.
struct LastChannel {
  const void* connection = nullptr;
  std::size_t index = 0;
};
thread_local LastChannel lastChannel;

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::Open(const std::string& serviceName,
                                                         const std::vector<std::string>& moduleList,
                                                         const Settings& settings, Failure& failure) {
  auto connection = std::make_shared<ClientConnection>(serviceName, moduleList, settings);
  std::uint64_t token = 0;
  std::unique_ptr<Channel> channel =
      connection->OpenChannel(token, Clock::now() + settings.callTimeout, failure);
  if (!channel) return nullptr;
  connection->token_ = token;
  connection->channels_[0] =
      std::make_unique<ClientChannel>(*connection, std::move(channel), connection->settings_);
  connection->count_ = 1;
  return connection;
}

ClientConnection::ClientConnection(std::string serviceName, std::vector<std::string> moduleList,
                                   const Settings& settings)
    : ConnectionBase(false, std::move(moduleList), nullptr, settings.limits),
      serviceName_(std::move(serviceName)),
      settings_(settings) {}

ClientConnection::~ClientConnection() = default;

std::unique_ptr<Channel> ClientConnection::OpenChannel(std::uint64_t& token, Deadline deadline,
                                                       Failure& failure) {
  // Connecting is part of setting a channel up: it ends by the hello's deadline too.
  if (settings_.handshakeTimeout.count() > 0)
    deadline = std::min(deadline, Clock::now() + settings_.handshakeTimeout);
  std::unique_ptr<Channel> channel = Dial(serviceName_, deadline, failure);
  if (!channel) return nullptr;
  std::string peer;
  if (auto refusal = channel->CheckPeer(Side::kClient, peer)) {
    failure = {FailureKind::kWrongOwner, *refusal};
    return nullptr;
  }
  if (!ClientHandshake(*channel, serviceName_, ModuleList(), token, deadline, failure)) return nullptr;
  return channel;
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool /*wait*/) {
  if (request == nullptr || lost_.load(std::memory_order_relaxed)) return nullptr;
  const Deadline deadline = Clock::now() + settings_.callTimeout;
  const std::uint64_t callId = nextCallId_.fetch_add(1, std::memory_order_relaxed);
  // Only a trace or a record names the object and method.
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  if (settings_.frameTrace) RequestIds(request.get(), objectId, methodId);
  ClientChannel* channel = Take(deadline);
  if (channel == nullptr) return nullptr;
  if (settings_.frameTrace) TraceFrame("client sends request", callId, objectId, methodId, request->Size());
  std::shared_ptr<ByteStream> reply;
  const ClientChannel::Outcome outcome = channel->Call(callId, *request, deadline, reply);
  channel->busy.fetch_sub(1);
  switch (outcome) {
    case ClientChannel::Outcome::kReply:
      if (settings_.frameTrace)
        TraceFrame("client receives reply", callId, objectId, methodId, reply->Size());
      return reply;
    case ClientChannel::Outcome::kNoReply:
      RequestIds(request.get(), objectId, methodId);
      if (settings_.frameTrace) TraceFrame("client receives no-reply", callId, objectId, methodId, 0);
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    "the service sent no reply to method " + std::to_string(methodId) + " of object " +
                        std::to_string(objectId));
      return nullptr;
    case ClientChannel::Outcome::kTimedOut:
      RequestIds(request.get(), objectId, methodId);
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    TimeoutText() + " (method " + std::to_string(methodId) + " of object " +
                        std::to_string(objectId) + " of service " + serviceName_ +
                        "); it returns no reply, and the connection goes on");
      return nullptr;
    case ClientChannel::Outcome::kLost:
      break;
  }
  return nullptr;
}

ClientChannel* ClientConnection::Take(Deadline deadline) {
  const std::size_t count = count_.load(std::memory_order_acquire);
  LastChannel& last = lastChannel;
  if (last.connection == this && last.index < count) {
    std::size_t idle = 0;
    if (channels_[last.index]->busy.compare_exchange_strong(idle, 1)) return channels_[last.index].get();
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t idle = 0;
    if (channels_[i]->busy.compare_exchange_strong(idle, 1)) {
      last = {this, i};
      return channels_[i].get();
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (lost_) return nullptr;
    const std::size_t open = count_.load();
    if (noMore_ || open + opening_ >= std::min(settings_.channelsPerConnection, kMostChannels))
      return ShareLocked();
    ++opening_;
  }
  return AddChannel(deadline);
}

ClientChannel* ClientConnection::AddChannel(Deadline deadline) {
  std::uint64_t token = token_;
  Failure failure;
  std::unique_ptr<Channel> opened = OpenChannel(token, deadline, failure);
  std::lock_guard lock(mutex_);
  --opening_;
  if (lost_) return nullptr;
  if (opened) {
    const std::size_t at = count_.load();
    channels_[at] = std::make_unique<ClientChannel>(*this, std::move(opened), settings_);
    channels_[at]->busy = 1;
    count_.store(at + 1, std::memory_order_release);
    lastChannel = {this, at};
    return channels_[at].get();
  }
  if (!noMore_) {
    noMore_ = true;
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ClientConnection::AddChannel",
                  "service " + serviceName_ + " gave no further channel to a connection: " + failure.reason +
                      "; its calls share the " + std::to_string(count_.load()) + " it has");
  }
  return ShareLocked();
}

ClientChannel* ClientConnection::ShareLocked() {
  ClientChannel* least = channels_[0].get();
  for (std::size_t i = 1; i < count_.load(); ++i)
    if (channels_[i]->busy.load() < least->busy.load()) least = channels_[i].get();
  least->busy.fetch_add(1);
  return least;
}

std::string ClientConnection::TimeoutText() const {
  return "a call got no reply within " + SettingText("MERVALOX_CALL_TIMEOUT_MS", settings_.callTimeout);
}

void ClientConnection::Lose(const std::string& reason) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    if (lost_.exchange(true)) return;
    for (std::size_t i = 0; i < count_.load(); ++i) {
      waiting += channels_[i]->Waiting();
      channels_[i]->Lose();
    }
  }
  RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                "connection to service " + serviceName_ + " lost: " + reason + "; " +
                    std::to_string(waiting) +
                    " pending call(s) return no reply (check that the server is running)");
}

}  // namespace quorl::ipc::stream
