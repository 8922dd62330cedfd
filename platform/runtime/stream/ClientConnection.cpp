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
  connection->channels_.push_back(
      std::make_unique<ClientChannel>(*connection, std::move(channel), connection->settings_));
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
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  RequestIds(request.get(), objectId, methodId);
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
      if (settings_.frameTrace) TraceFrame("client receives no-reply", callId, objectId, methodId, 0);
      RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                    "the service sent no reply to method " + std::to_string(methodId) + " of object " +
                        std::to_string(objectId));
      return nullptr;
    case ClientChannel::Outcome::kTimedOut:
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
  {
    std::lock_guard lock(mutex_);
    if (lost_) return nullptr;
    for (const auto& channel : channels_)
      if (channel->busy.load() == 0) {
        channel->busy.fetch_add(1);
        return channel.get();
      }
    if (noMore_ || channels_.size() + opening_ >= settings_.channelsPerConnection) return ShareLocked();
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
  if (opened && !lost_) {
    channels_.push_back(std::make_unique<ClientChannel>(*this, std::move(opened), settings_));
    channels_.back()->busy.fetch_add(1);
    return channels_.back().get();
  }
  if (lost_) return nullptr;
  if (!noMore_) {
    noMore_ = true;
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ClientConnection::AddChannel",
                  "service " + serviceName_ + " gave no further channel to a connection: " + failure.reason +
                      "; its calls share the " + std::to_string(channels_.size()) + " it has");
  }
  return ShareLocked();
}

ClientChannel* ClientConnection::ShareLocked() {
  ClientChannel* least = channels_.front().get();
  for (const auto& channel : channels_)
    if (channel->busy.load() < least->busy.load()) least = channel.get();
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
    for (const auto& channel : channels_) {
      waiting += channel->Waiting();
      channel->Lose();
    }
  }
  RuntimeRecord(kev_warning, kSource, __LINE__, kSend,
                "connection to service " + serviceName_ + " lost: " + reason + "; " +
                    std::to_string(waiting) +
                    " pending call(s) return no reply (check that the server is running)");
}

}  // namespace quorl::ipc::stream
