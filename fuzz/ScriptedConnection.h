#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "quorl/ipc/ConnectionBase.h"
#include "quorl/ipc/Transport.h"

namespace mervalox::fuzz {

// A connection with the runtime's real tables whose peer answers from a script: each `Send`
// returns the next scripted reply, and once they are used up every `Send` finds the connection
// lost. Every request it is given must be filled to its exact size.
class ScriptedConnection final : public quorl::ipc::ConnectionBase {
 public:
  ScriptedConnection(bool isServer, std::vector<std::string> moduleList, std::vector<Bytes> replies)
      : ConnectionBase(isServer, std::move(moduleList), nullptr), replies_(std::move(replies)) {}

  std::shared_ptr<quorl::ipc::ByteStream> Send(std::shared_ptr<quorl::ipc::ByteStream> request,
                                               bool) override {
    FUZZ_REQUIRE(request && request->Size() == request->Capacity());
    std::lock_guard lock(mutex_);
    if (next_ == replies_.size()) {
      last_ = nullptr;
      return nullptr;
    }
    last_ = &replies_[next_++];
    return StreamOf(last_->data(), last_->size());
  }

  // The scripted reply the last `Send` returned; null if it found the connection lost.
  const Bytes* LastReply() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::size_t RepliesLeft() const {
    std::lock_guard lock(mutex_);
    return replies_.size() - next_;
  }

 private:
  mutable std::mutex mutex_;
  const std::vector<Bytes> replies_;
  std::size_t next_ = 0;
  const Bytes* last_ = nullptr;
};

// A transport whose every connection is `connection`; it offers no service.
class ScriptedTransport final : public quorl::ipc::Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<quorl::ipc::ConnectionHandler> connection)
      : connection_(std::move(connection)) {}

  std::unique_ptr<quorl::ipc::Service> Listen(quorl::ipc::ServiceRegistration) override { return nullptr; }
  std::shared_ptr<quorl::ipc::ConnectionHandler> Connect(const std::string&,
                                                         const std::vector<std::string>&) override {
    return connection_;
  }

 private:
  std::shared_ptr<quorl::ipc::ConnectionHandler> connection_;
};

}  // namespace mervalox::fuzz
