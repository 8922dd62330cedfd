// StubTable and ProxyTable: the stubs and proxies of one connection.
#include "ConnectionTables.h"

#include <limits>

namespace quorl::ipc {

StubTable::StubTable(std::size_t maxStubs) : maxStubs_(maxStubs) {}
StubTable::~StubTable() { Clear(); }

std::shared_ptr<IStub> StubTable::Get(std::int32_t objectId) const {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(objectId);
  return it == byId_.end() ? nullptr : it->second.stub;
}

std::shared_ptr<IStub> StubTable::Get(std::int32_t objectId, Recent& recent) const {
  // Ids are never reused and a stub leaves the table only as the generation moves on: while it is
  // the one remembered, the id still names the stub remembered.
  if (recent.objectId == objectId && recent.generation == generation_.load(std::memory_order_acquire))
    if (std::shared_ptr<IStub> stub = recent.stub.lock()) return stub;
  std::lock_guard lock(mutex_);
  auto it = byId_.find(objectId);
  if (it == byId_.end()) return nullptr;
  recent = {objectId, it->second.stub, generation_.load(std::memory_order_relaxed)};
  return it->second.stub;
}

std::shared_ptr<IStub> StubTable::GetOrCreate(void* object, const std::string& interfaceName,
                                              const StubFactory& factory) {
  if (object == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  Key key{object, interfaceName};
  if (auto it = byObject_.find(key); it != byObject_.end()) {
    std::shared_ptr<IStub>& stub = byId_.at(it->second).stub;
    stub->IncreaseReferenceCount();
    return stub;
  }
  if (byId_.size() >= maxStubs_ || nextId_ == std::numeric_limits<std::int32_t>::max()) return nullptr;
  const std::int32_t id = nextId_++;
  std::shared_ptr<IStub> stub = factory(id);
  if (!stub) return nullptr;
  auto where = byObject_.emplace(std::move(key), id).first;
  byId_.emplace(id, Entry{stub, where});
  return stub;
}

void StubTable::Decrease(const std::shared_ptr<IStub>& stub, std::int32_t count) {
  std::shared_ptr<IStub> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  const std::int32_t left = stub->DecreaseReferenceCount(count);
  if (left > 0) return;
  const std::int32_t id = stub->GetStubId();
  auto it = byId_.find(id);
  if (it == byId_.end() || it->second.stub != stub) return;
  dropped = std::move(it->second.stub);
  byObject_.erase(it->second.where);
  byId_.erase(it);
  generation_.fetch_add(1, std::memory_order_release);
}

void StubTable::Clear() {
  std::unordered_map<std::int32_t, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(byId_);
    byObject_.clear();
    generation_.fetch_add(1, std::memory_order_release);
  }
}

std::size_t StubTable::Size() const {
  std::lock_guard lock(mutex_);
  return byId_.size();
}

ProxyTable::ProxyTable() = default;
ProxyTable::~ProxyTable() = default;

std::shared_ptr<IProxy> ProxyTable::GetOrCreate(std::int32_t objectId, const ProxyFactory& factory) {
  if (objectId < 0) return nullptr;
  std::lock_guard lock(mutex_);
  std::weak_ptr<IProxy>& slot = byId_[objectId].proxy;
  if (std::shared_ptr<IProxy> live = slot.lock()) {
    live->AddReference();
    return live;
  }
  std::shared_ptr<IProxy> proxy = factory();
  slot = proxy;
  return proxy;
}

void ProxyTable::Remove(std::int32_t objectId) {
  std::lock_guard lock(mutex_);
  auto it = byId_.find(objectId);
  if (it != byId_.end() && it->second.proxy.expired()) byId_.erase(it);
}

std::size_t ProxyTable::LiveCount() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& [id, entry] : byId_)
    if (!entry.proxy.expired()) ++live;
  return live;
}

}  // namespace quorl::ipc
