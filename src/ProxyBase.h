#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "Protocol.h"
#include "Report.h"
#include "ValueCodec.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/Stub.h"

namespace quorl::iface::mervalox {

// What the proxies of both interfaces share: the fields, the request header, the call that
// reports a lost connection, and RELEASE on destruction. `Derived` supplies its interface
// operation and the names `kSourceFile` and `kReleaseMethodId`.
//
// A proxy is made only by a factory handed to the runtime, always under a shared pointer. It
// holds the references to its stub that the runtime counted for it, and gives them all back in
// one RELEASE when it is destroyed. Remote calls take no lock: concurrent calls on one proxy
// each build their own request and get their own reply.
template <typename Derived, typename Interface>
class ProxyBase : public Interface, public ipc::IProxy {
 public:
  // Asks `handler` for the module id once; every request of the proxy carries it.
  ProxyBase(std::int32_t objectId, HandlerPtr handler)
      : objectId(objectId),
        connectionHandler(std::move(handler)),
        moduleId(connectionHandler->GetModuleId(kModuleName)) {}

  // Sends RELEASE; whatever that throws is dropped, so destruction always goes on.
  ~ProxyBase() override {
    try {
      ReleaseReferences();
    } catch (...) {
    }
  }

  HandlerPtr GetConnectionHandler() override { return connectionHandler; }

  void AddReference() override {
    std::lock_guard lock(countMutex);
    ++referenceCount;
  }

  // Sends RELEASE with every reference held, frees the reply unread and leaves the proxy table.
  // The count is read under the lock in case the runtime calls this while references arrive.
  void ReleaseReferences() final {
    const std::int32_t count = ReferenceCount();
    const StreamPtr request = StartRequest(Derived::kReleaseMethodId, ValueCodec<int>::SizeOf(count));
    ValueCodec<int>::Encode(request, count, connectionHandler);
    connectionHandler->Free(connectionHandler->Send(request, true));
    connectionHandler->RemoveProxy(objectId);
  }

  // The id of the stub this proxy stands for, as references to it travel.
  std::int32_t ObjectId() const { return objectId; }
  std::int32_t ReferenceCount() const {
    std::lock_guard lock(countMutex);
    return referenceCount;
  }

 protected:
  // A request of `methodId` with room for exactly `bodySize` bytes behind its header, the
  // header written.
  StreamPtr StartRequest(std::int32_t methodId, std::int32_t bodySize) const {
    StreamPtr request = connectionHandler->Allocate(MessageSize({kRequestHeaderSize, bodySize}));
    WriteRequestHeader(request, objectId, moduleId, methodId, connectionHandler);
    return request;
  }

  // Sends `request` and returns its reply. A lost connection gives no reply: that is reported
  // as a fatal record of `function` with `lostConnectionText`, at the caller's `line`. (The
  // line is passed in rather than taken from std::source_location, which clang 14 cannot
  // compile with this standard library.)
  // The request is handed on, not copied: a copy of a shared pointer is two atomic operations.
  StreamPtr Call(StreamPtr request, std::int32_t line, const char* function,
                 const char* lostConnectionText) const {
    StreamPtr reply = connectionHandler->Send(std::move(request), true);
    if (!reply) ReportFatal(Derived::kSourceFile, line, function, lostConnectionText);
    return reply;
  }

  const std::int32_t objectId;
  const HandlerPtr connectionHandler;
  const std::uint8_t moduleId;

 private:
  std::int32_t referenceCount = 1;
  mutable std::mutex countMutex;
};

}  // namespace quorl::iface::mervalox
