#include "RecordingConnection.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "quorl/ipc/RuntimeError.h"

namespace mervalox::testing {

using quorl::ipc::ByteStream;
using quorl::ipc::IProxy;
using quorl::ipc::IStub;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  std::string text;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i != 0) text += ' ';
    text += digits;
  }
  return text;
}

Bytes BytesOf(const ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Size()); }

std::string ToHex(const ByteStream& stream) { return ToHex(BytesOf(stream)); }

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(bytes.size()));
  stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return stream;
}

RecordingConnection::RecordingConnection(bool isServer, std::uint8_t moduleId)
    : isServer_(isServer), moduleId_(moduleId) {}

void RecordingConnection::ScriptReply(const Bytes& reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(reply);
}

void RecordingConnection::ScriptLostReply() {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::nullopt);
}

void RecordingConnection::ThrowOnSend(bool enable) {
  std::lock_guard lock(mutex_);
  throwOnSend_ = enable;
}

void RecordingConnection::SetResponder(std::function<std::optional<Bytes>(const Bytes&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void RecordingConnection::Mark(const std::string& name) { Record(Event(Event::Kind::Mark, 0, name)); }

std::vector<Event> RecordingConnection::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> RecordingConnection::EventsOf(Event::Kind kind) const {
  std::vector<Event> selected;
  for (Event& event : Events())
    if (event.kind == kind) selected.push_back(std::move(event));
  return selected;
}

void RecordingConnection::ClearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingConnection::AddStub(std::shared_ptr<IStub> stub) {
  std::lock_guard lock(mutex_);
  const std::int32_t id = stub->GetStubId();
  stubs_[id] = std::move(stub);
  if (id >= nextStubId_) nextStubId_ = id + 1;
}

void RecordingConnection::OverrideGetOrCreateStub(std::shared_ptr<IStub> stub) {
  std::lock_guard lock(mutex_);
  stubOverride_ = std::move(stub);
}

void RecordingConnection::DropStubs() {
  std::map<std::int32_t, std::shared_ptr<IStub>> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  dropped.swap(stubs_);
  stubInterfaces_.clear();
  stubOverride_.reset();
}

std::size_t RecordingConnection::StubCount() const {
  std::lock_guard lock(mutex_);
  return stubs_.size();
}

std::size_t RecordingConnection::ProxyCount() const {
  std::lock_guard lock(mutex_);
  std::size_t live = 0;
  for (const auto& [id, proxy] : proxies_)
    if (!proxy.expired()) ++live;
  return live;
}

void RecordingConnection::Record(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::shared_ptr<ByteStream> RecordingConnection::Allocate(std::int32_t size) {
  if (size < 0) throw quorl::ipc::RuntimeError("stream size " + std::to_string(size) + " is negative");
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(size));
  Event event(Event::Kind::Allocate, size);
  event.stream = stream.get();
  Record(std::move(event));
  return stream;
}

std::shared_ptr<ByteStream> RecordingConnection::Send(std::shared_ptr<ByteStream> request, bool /*wait*/) {
  Event event(Event::Kind::Send);
  event.bytes = BytesOf(*request);
  event.stream = request.get();
  Record(event);

  std::optional<Bytes> reply;
  {
    std::unique_lock lock(mutex_);
    if (throwOnSend_) throw quorl::ipc::RuntimeError("scripted failure of Send");
    if (responder_) {
      auto responder = responder_;
      lock.unlock();
      reply = responder(event.bytes);
    } else if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  if (!reply) return nullptr;
  return StreamOf(*reply);
}

void RecordingConnection::Free(std::shared_ptr<ByteStream> stream) {
  Event event(Event::Kind::Free);
  event.stream = stream.get();
  Record(std::move(event));
}

bool RecordingConnection::IsServer() { return isServer_; }

std::uint8_t RecordingConnection::GetModuleId(const std::string& moduleName) {
  Record(Event(Event::Kind::GetModuleId, 0, moduleName));
  return moduleId_;
}

std::shared_ptr<IStub> RecordingConnection::GetStub(std::int32_t objectId) {
  Record(Event(Event::Kind::GetStub, objectId));
  std::lock_guard lock(mutex_);
  auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second;
}

std::shared_ptr<IStub> RecordingConnection::GetOrCreateStub(void* object, const std::string& interfaceName,
                                                            const quorl::ipc::StubFactory& factory) {
  Record(Event(Event::Kind::GetOrCreateStub, 0, interfaceName));
  std::lock_guard lock(mutex_);
  if (stubOverride_) return *stubOverride_;
  if (object == nullptr) return nullptr;
  for (auto& [id, stub] : stubs_) {
    auto name = stubInterfaces_.find(id);
    if (stub->GetObject() == object && (name == stubInterfaces_.end() || name->second == interfaceName)) {
      stub->IncreaseReferenceCount();
      return stub;
    }
  }
  const std::int32_t id = nextStubId_++;
  auto stub = factory(id);
  stubs_[id] = stub;
  stubInterfaces_[id] = interfaceName;
  return stub;
}

std::shared_ptr<IProxy> RecordingConnection::GetOrCreateProxy(std::int32_t objectId,
                                                              const quorl::ipc::ProxyFactory& factory) {
  Record(Event(Event::Kind::GetOrCreateProxy, objectId));
  if (objectId < 0) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto live = proxies_[objectId].lock()) {
      live->AddReference();
      return live;
    }
  }
  // A new proxy asks this connection for its module id, so it is made outside the lock.
  auto proxy = factory();
  std::lock_guard lock(mutex_);
  proxies_[objectId] = proxy;
  return proxy;
}

void RecordingConnection::RemoveProxy(std::int32_t objectId) {
  Record(Event(Event::Kind::RemoveProxy, objectId));
  std::lock_guard lock(mutex_);
  auto it = proxies_.find(objectId);
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

void RecordingConnection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                                     const std::string& interfaceName) {
  Record(Event(Event::Kind::DecreaseStubReferenceCount, count, interfaceName));
  std::lock_guard lock(mutex_);
  if (stub->DecreaseReferenceCount(count) <= 0) {
    stubs_.erase(stub->GetStubId());
    stubInterfaces_.erase(stub->GetStubId());
  }
}

}  // namespace mervalox::testing
