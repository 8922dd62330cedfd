// The server end of one connection: the channels that make it, and the tables they share.
#include "ServerConnection.h"

#include "../RuntimeRecords.h"
#include "StreamServer.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ServerConnection";

}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<StreamServer> server, std::string peer, ProcessKey owner,
                                   std::uint64_t token)
    : ConnectionBase(true, server->Registration().moduleList, server->Registration().rootStubFactory,
                     server->Config().limits),
      server_(std::move(server)),
      peer_(std::move(peer)),
      owner_(owner),
      token_(token) {}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream> /*request*/, bool /*wait*/) {
  return nullptr;
}

bool ServerConnection::AddChannel(const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  channels_.push_back(channel);
  return true;
}

void RecordDropped(const std::string& service, const std::string& peer, const char* reason) noexcept {
  FixedText text;
  text << "service " << service << " dropped the connection of " << peer << ": " << reason
       << "; its other clients are still served";
  RuntimeRecordNoThrow(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServerConnection::Close",
                       text.c_str());
}

void ServerConnection::RemoveChannel(const Channel& channel) {
  std::lock_guard lock(mutex_);
  std::erase_if(channels_, [&](const std::shared_ptr<Channel>& held) { return held.get() == &channel; });
}

void ServerConnection::Announce() {
  std::lock_guard announcing(announceMutex_);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    announced_ = true;
  }
  server_->Announce(std::static_pointer_cast<ServerConnection>(shared_from_this()));
}

void ServerConnection::Close(const char* reason, const char* because) {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    channels.swap(channels_);
  }
  // The record first: a client that saw its connection end finds the record written.
  if (reason != nullptr) RecordDropped(server_->Registration().serviceName, peer_, reason);
  server_->TraceChannel(kSource, __LINE__, "quorl::ipc::stream::ServerConnection::Close", [&] {
    return "closed the connection of " + peer_ + " (" + (reason != nullptr ? reason : because) + ")";
  });
  for (const auto& channel : channels) channel->Shutdown();
  // Stubs hold the connection and the connection's table holds the stubs: dropping them breaks
  // that cycle and releases the objects they served.
  DropStubs();
  // After an announcing under way: the connector hears of the end after the start, or of neither.
  bool announced = false;
  {
    std::lock_guard announcing(announceMutex_);
    std::lock_guard lock(mutex_);
    announced = announced_;
  }
  server_->Forget(std::static_pointer_cast<ServerConnection>(shared_from_this()), announced);
}

}  // namespace quorl::ipc::stream
