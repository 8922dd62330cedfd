// ConnectionBase: the tables, module ids, stream allocation and dispatch every connection shares.
#include "quorl/ipc/ConnectionBase.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "RuntimeRecords.h"
#include "quorl/ipc/RuntimeError.h"

namespace quorl::ipc {
namespace {
constexpr const char* kSource = "runtime/ConnectionBase";
constexpr std::uint32_t kObjectIdSize = 4;
}  // namespace

ConnectionBase::ConnectionBase(bool isServer, std::vector<std::string> moduleList,
                               RootStubFactory rootStubFactory, ConnectionLimits limits)
    : isServer_(isServer),
      moduleList_(std::move(moduleList)),
      rootStubFactory_(std::move(rootStubFactory)),
      limits_(limits),
      stubs_(limits.maxStubs) {}

ConnectionBase::~ConnectionBase() = default;

std::shared_ptr<ByteStream> ConnectionBase::Dispatch(std::shared_ptr<ByteStream> request) {
  StubTable::Recent recent;
  return Dispatch(std::move(request), recent);
}

std::shared_ptr<ByteStream> ConnectionBase::Dispatch(std::shared_ptr<ByteStream> request,
                                                     StubTable::Recent& recent) {
  std::int32_t objectId = 0;
  try {
    if (request->Remaining() < kObjectIdSize) {
      RuntimeFault(kSource, __LINE__, "quorl::ipc::ConnectionBase::Dispatch",
                   "request of " + std::to_string(request->Remaining()) + " bytes has no object id");
      return nullptr;
    }
    std::memcpy(&objectId, request->Read(kObjectIdSize), kObjectIdSize);
    std::shared_ptr<IStub> stub = objectId == 0 ? RootStub() : stubs_.Get(objectId, recent);
    if (!stub) {
      RuntimeFault(
          kSource, __LINE__, "quorl::ipc::ConnectionBase::Dispatch",
          "request for object id " + std::to_string(objectId) + ", which this connection does not hold");
      return nullptr;
    }
    return stub->Receive(std::move(request), shared_from_this());
  } catch (const std::exception& error) {
    RuntimeFault(kSource, __LINE__, "quorl::ipc::ConnectionBase::Dispatch",
                 "request to object id " + std::to_string(objectId) + " failed: " + error.what());
  } catch (...) {
    RuntimeFault(kSource, __LINE__, "quorl::ipc::ConnectionBase::Dispatch",
                 "request to object id " + std::to_string(objectId) + " failed with an unknown exception");
  }
  return nullptr;
}

std::shared_ptr<IStub> ConnectionBase::RootStub() {
  std::lock_guard lock(rootMutex_);
  if (!isServer_ || !rootStubFactory_ || dropped_) return nullptr;
  if (!rootStub_) rootStub_ = rootStubFactory_(0, shared_from_this());
  return rootStub_;
}

void ConnectionBase::DropStubs() {
  std::shared_ptr<IStub> root;  // destroyed after the lock is released
  {
    std::lock_guard lock(rootMutex_);
    dropped_ = true;
    root = std::move(rootStub_);
  }
  stubs_.Clear();
}

std::size_t ConnectionBase::StubCount() const { return stubs_.Size(); }
std::size_t ConnectionBase::LiveProxyCount() const { return proxies_.LiveCount(); }

std::shared_ptr<ByteStream> ConnectionBase::Allocate(std::int32_t size) {
  if (size < 0) throw RuntimeError("stream size " + std::to_string(size) + " is negative");
  if (static_cast<std::uint32_t>(size) > limits_.maxFrameBytes)
    throw RuntimeError("stream of " + std::to_string(size) + " bytes exceeds the " +
                       std::to_string(limits_.maxFrameBytes) + "-byte frame limit");
  return ByteStream::Create(static_cast<std::uint32_t>(size));
}

void ConnectionBase::Free(std::shared_ptr<ByteStream> /*stream*/) {
  // Streams are reference counted: the caller's pointer was the runtime's last use of it.
}

bool ConnectionBase::IsServer() { return isServer_; }

std::uint8_t ConnectionBase::GetModuleId(const std::string& moduleName) {
  auto it = std::find(moduleList_.begin(), moduleList_.end(), moduleName);
  if (it == moduleList_.end() || it - moduleList_.begin() >= 255)
    throw RuntimeError("module \"" + moduleName + "\" is not in this connection's module list");
  return static_cast<std::uint8_t>(it - moduleList_.begin() + 1);
}

std::shared_ptr<IStub> ConnectionBase::GetStub(std::int32_t objectId) { return stubs_.Get(objectId); }

std::shared_ptr<IStub> ConnectionBase::GetOrCreateStub(void* object, const std::string& interfaceName,
                                                       const StubFactory& factory) {
  std::shared_ptr<IStub> stub = stubs_.GetOrCreate(object, interfaceName, factory);
  if (!stub && object != nullptr && !dropped_)
    RuntimeFault(kSource, __LINE__, "quorl::ipc::ConnectionBase::GetOrCreateStub",
                 "connection holds " + std::to_string(stubs_.Size()) + " stubs, its limit; a " +
                     interfaceName + " reference is refused");
  return stub;
}

std::shared_ptr<IProxy> ConnectionBase::GetOrCreateProxy(std::int32_t objectId, const ProxyFactory& factory) {
  return proxies_.GetOrCreate(objectId, factory);
}

void ConnectionBase::RemoveProxy(std::int32_t objectId) { proxies_.Remove(objectId); }

void ConnectionBase::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                                const std::string& interfaceName) {
  if (!stub) return;
  // A peer's release can only give references back; a count of zero or below would raise the
  // stub's count instead.
  if (count <= 0) {
    RuntimeFault(kSource, __LINE__, "quorl::ipc::ConnectionBase::DecreaseStubReferenceCount",
                 "release of " + std::to_string(count) + " references to " + interfaceName + " object id " +
                     std::to_string(stub->GetStubId()) + " is ignored: the count must be positive");
    return;
  }
  {
    std::unique_lock lock(rootMutex_);
    if (stub == rootStub_) {
      // Object 0 is answered by a stub the table does not hold; it goes once released.
      std::shared_ptr<IStub> root;
      if (stub->DecreaseReferenceCount(count) <= 0) root = std::move(rootStub_);
      lock.unlock();
      return;
    }
  }
  stubs_.Decrease(stub, count);
}

}  // namespace quorl::ipc
