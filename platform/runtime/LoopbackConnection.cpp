// LoopbackPair: two ends of one connection in a process; the client's Send calls the server.
#include "quorl/ipc/LoopbackConnection.h"

#include <atomic>

namespace quorl::ipc {
namespace {

class LoopbackServerEnd final : public ConnectionBase {
 public:
  using ConnectionBase::ConnectionBase;
  // The server end does not call its client.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream>, bool) override { return nullptr; }
};

class LoopbackClientEnd final : public ConnectionBase {
 public:
  LoopbackClientEnd(std::vector<std::string> moduleList, ConnectionLimits limits,
                    std::shared_ptr<ConnectionBase> server)
      : ConnectionBase(false, std::move(moduleList), nullptr, limits), server_(std::move(server)) {}

  ~LoopbackClientEnd() override { server_->DropStubs(); }

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool) override {
    if (lost_.load(std::memory_order_acquire)) return nullptr;
    // The server reads the very stream the client wrote: nothing is copied.
    return server_->Dispatch(std::move(request));
  }

  void Lose() {
    lost_.store(true, std::memory_order_release);
    server_->DropStubs();
  }

 private:
  const std::shared_ptr<ConnectionBase> server_;
  std::atomic<bool> lost_{false};
};

}  // namespace

LoopbackPair MakeLoopbackPair(std::vector<std::string> moduleList, RootStubFactory rootStubFactory,
                              ConnectionLimits limits) {
  auto server = std::make_shared<LoopbackServerEnd>(true, moduleList, std::move(rootStubFactory), limits);
  auto client = std::make_shared<LoopbackClientEnd>(std::move(moduleList), limits, server);
  return {std::move(client), std::move(server)};
}

void Disconnect(const LoopbackPair& pair) {
  if (auto client = std::dynamic_pointer_cast<LoopbackClientEnd>(pair.client)) client->Lose();
}

}  // namespace quorl::ipc
