#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorl/ipc/ConnectionHandler.h"

namespace mervalox::testing {

using Bytes = std::vector<std::uint8_t>;

// "07 00 00 00 02" → bytes; spaces are ignored.
Bytes FromHex(const std::string& hex);
// Bytes → "07 00 00 00 02".
std::string ToHex(const Bytes& bytes);
std::string ToHex(const quorl::ipc::ByteStream& stream);  // every byte written
Bytes BytesOf(const quorl::ipc::ByteStream& stream);
// A stream holding exactly `bytes`.
std::shared_ptr<quorl::ipc::ByteStream> StreamOf(const Bytes& bytes);

// One thing that happened on the fake connection, in order.
struct Event {
  enum class Kind {
    Allocate,
    Send,
    Free,
    GetModuleId,
    GetStub,
    GetOrCreateStub,
    GetOrCreateProxy,
    RemoveProxy,
    DecreaseStubReferenceCount,
    Mark,  // a test's own note, to order other events against
  };
  explicit Event(Kind k, std::int32_t n = 0, std::string nm = {}) : kind(k), number(n), name(std::move(nm)) {}

  Kind kind;
  std::int32_t number = 0;                         // Allocate: size; ids and counts of the table calls
  std::string name;                                // module, interface or mark name
  Bytes bytes;                                     // Send: the request as sent
  const quorl::ipc::ByteStream* stream = nullptr;  // Allocate: the new stream; Send, Free: the argument
};

// A connection that records every call made on it and answers `Send` from a script. Its stub
// and proxy tables behave like the runtime's: a further reference to a stub's object raises the
// stub's count, a proxy id with a live proxy adds a reference to it. Thread-safe.
class RecordingConnection : public quorl::ipc::ConnectionHandler,
                            public std::enable_shared_from_this<RecordingConnection> {
 public:
  explicit RecordingConnection(bool isServer, std::uint8_t moduleId = 2);

  // The next `Send` returns a stream holding `reply`; with nothing scripted, or after
  // `ScriptLostReply`, `Send` returns an empty pointer as on a lost connection.
  void ScriptReply(const Bytes& reply);
  void ScriptLostReply();
  // Every later `Send` throws `quorl::ipc::RuntimeError`.
  void ThrowOnSend(bool enable);
  // Answers every later `Send` with what `responder` makes of the request's bytes.
  void SetResponder(std::function<std::optional<Bytes>(const Bytes& request)> responder);

  void Mark(const std::string& name);
  std::vector<Event> Events() const;
  std::vector<Event> EventsOf(Event::Kind kind) const;
  void ClearEvents();

  // Places a stub under its own id, as if an earlier encoding had made it.
  void AddStub(std::shared_ptr<quorl::ipc::IStub> stub);
  // Every later `GetOrCreateStub` returns `stub` without calling the factory: an empty one
  // stands for a full table, another for a stub of an unexpected class.
  void OverrideGetOrCreateStub(std::shared_ptr<quorl::ipc::IStub> stub);
  // Drops every stub, as the runtime does when a connection ends. Stubs own their connection,
  // so a test whose stubs sit in the table calls this to let both go.
  void DropStubs();
  std::size_t StubCount() const;
  std::size_t ProxyCount() const;  // live proxies in the table

  // ConnectionHandler
  std::shared_ptr<quorl::ipc::ByteStream> Allocate(std::int32_t size) override;
  std::shared_ptr<quorl::ipc::ByteStream> Send(std::shared_ptr<quorl::ipc::ByteStream> request,
                                               bool wait) override;
  void Free(std::shared_ptr<quorl::ipc::ByteStream> stream) override;
  bool IsServer() override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  std::shared_ptr<quorl::ipc::IStub> GetStub(std::int32_t objectId) override;
  std::shared_ptr<quorl::ipc::IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                     const quorl::ipc::StubFactory& factory) override;
  std::shared_ptr<quorl::ipc::IProxy> GetOrCreateProxy(std::int32_t objectId,
                                                       const quorl::ipc::ProxyFactory& factory) override;
  void RemoveProxy(std::int32_t objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<quorl::ipc::IStub> stub, std::int32_t count,
                                  const std::string& interfaceName) override;

 private:
  void Record(Event event);

  const bool isServer_;
  const std::uint8_t moduleId_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::deque<std::optional<Bytes>> replies_;
  std::function<std::optional<Bytes>(const Bytes&)> responder_;
  bool throwOnSend_ = false;
  std::int32_t nextStubId_ = 1;
  std::map<std::int32_t, std::shared_ptr<quorl::ipc::IStub>> stubs_;
  std::map<std::int32_t, std::string> stubInterfaces_;  // for stubs a factory made
  std::optional<std::shared_ptr<quorl::ipc::IStub>> stubOverride_;
  std::map<std::int32_t, std::weak_ptr<quorl::ipc::IProxy>> proxies_;
};

}  // namespace mervalox::testing
