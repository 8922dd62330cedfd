#include "EchoService.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quorl/ipc/ConnectionHandler.h"

namespace mervalox::testing::echo {
namespace {

using namespace quorl::ipc;
using namespace std::chrono_literals;

std::atomic<int> liveObjects{0};

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int atBarrier = 0;
};
Gate& TheGate() {
  static Gate* gate = new Gate;  // serving threads may still use it while statics are destroyed
  return *gate;
}

std::shared_ptr<ByteStream> Reply(ConnectionHandler& handler, const std::string& bytes) {
  auto reply = handler.Allocate(static_cast<std::int32_t>(bytes.size()));
  reply->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return reply;
}

struct Object {
  Object() { ++liveObjects; }
  ~Object() { --liveObjects; }
};

class StubBase : public IStub {
 public:
  explicit StubBase(std::int32_t id) : id_(id) {}
  std::int32_t GetStubId() override { return id_; }
  void IncreaseReferenceCount() override { ++count_; }
  std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
  bool QueryFlag() override { return false; }

 private:
  const std::int32_t id_;
  std::atomic<std::int32_t> count_{1};
};

class ObjectStub final : public StubBase {
 public:
  ObjectStub(std::int32_t id, std::shared_ptr<Object> object) : StubBase(id), object_(std::move(object)) {}
  void* GetObject() override { return object_.get(); }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    const char command = static_cast<char>(*request->Read(1));
    const std::uint32_t n = request->Remaining();
    std::string body(reinterpret_cast<const char*>(request->Read(n)), n);
    if (command == kRelease) {
      handler->DecreaseStubReferenceCount(handler->GetStub(GetStubId()), 1, "Object");
      return handler->Allocate(0);
    }
    return Reply(*handler, body);
  }

 private:
  std::shared_ptr<Object> object_;
};

class RootStub final : public StubBase {
 public:
  RootStub(std::int32_t id, std::function<void()> onHeld, Hook onHook)
      : StubBase(id), onHeld_(std::move(onHeld)), onHook_(std::move(onHook)) {}
  void* GetObject() override { return this; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    const char command = static_cast<char>(*request->Read(1));
    const std::uint32_t n = request->Remaining();
    std::string body(reinterpret_cast<const char*>(request->Read(n)), n);
    handler->Free(std::move(request));
    Gate& gate = TheGate();
    switch (command) {
      case kEcho:
        return Reply(*handler, body);
      case kHold: {
        if (onHeld_) onHeld_();
        std::unique_lock lock(gate.mutex);
        gate.changed.wait_for(lock, 30s, [&] { return gate.released; });
        return Reply(*handler, body);
      }
      case kBarrier: {
        const int wanted = body.empty() ? 1 : static_cast<unsigned char>(body[0]);
        std::unique_lock lock(gate.mutex);
        ++gate.atBarrier;
        gate.changed.notify_all();
        const bool met = gate.changed.wait_for(lock, 10s, [&] { return gate.atBarrier >= wanted; });
        return Reply(*handler, met ? "1" : "0");
      }
      case kNoReply:
        return nullptr;
      case kSleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(body)));
        return Reply(*handler, body);
      case kMakeObject: {
        auto object = std::make_shared<Object>();
        auto stub = handler->GetOrCreateStub(object.get(), "Object", [&](std::int32_t id) {
          return std::make_shared<ObjectStub>(id, object);
        });
        if (!stub) return nullptr;
        const std::int32_t id = stub->GetStubId();
        return Reply(*handler, std::string(reinterpret_cast<const char*>(&id), 4));
      }
      case kCount:
        return Reply(*handler, std::to_string(liveObjects.load()));
      case kLarge:
        return Reply(*handler, std::string(std::stoul(body), 'l'));
      case kHook:
        return onHook_ ? Reply(*handler, onHook_(body)) : nullptr;
      default:
        return nullptr;
    }
  }

 private:
  std::function<void()> onHeld_;
  Hook onHook_;
};

}  // namespace

RootStubFactory RootFactory(std::function<void()> onHeld, Hook onHook) {
  return [onHeld, onHook](std::uint32_t id, std::shared_ptr<ConnectionHandler>) {
    return std::make_shared<RootStub>(static_cast<std::int32_t>(id), onHeld, onHook);
  };
}

void ReleaseHeld() {
  Gate& gate = TheGate();
  std::lock_guard lock(gate.mutex);
  gate.released = true;
  gate.changed.notify_all();
}

int LiveObjects() { return liveObjects.load(); }

std::shared_ptr<ByteStream> Request(std::int32_t objectId, char command, const std::string& body) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(5 + body.size()));
  stream->Write(&objectId, 4);
  stream->Write(&command, 1);
  stream->Write(body.data(), static_cast<std::uint32_t>(body.size()));
  return stream;
}

std::string Text(const std::shared_ptr<ByteStream>& reply) {
  if (!reply) return "<none>";
  return std::string(reinterpret_cast<const char*>(reply->Data()), reply->Size());
}

}  // namespace mervalox::testing::echo
