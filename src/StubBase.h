#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Report.h"
#include "ValueCodec.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/Stub.h"

namespace quorl::iface::mervalox {

// Record texts the stubs of both interfaces write.
inline constexpr char kAddRefText[] = "ADD_REF should not occur!";
inline constexpr char kUnsupportedMethodText[] = "Unsupported method";
inline constexpr char kNegativeReferenceCountText[] = "Negative reference count";

// What the stubs of both interfaces share: the fields, the reference count the runtime moves,
// and the RELEASE branch of `Receive`. `Derived` supplies its `Receive` and the names
// `kInterfaceName`, `kSourceFile` and `kDecreaseReferenceCountFunction`.
//
// A stub is made only by a factory handed to the runtime, always under a shared pointer, so the
// self-reference that `RELEASE` needs is set. It owns the served object and its connection for
// its whole life; it may serve several calls at once and serialises none of them.
template <typename Derived, typename Interface>
class StubBase : public ipc::IStub, public std::enable_shared_from_this<Derived> {
 public:
  // `implementation` may be empty: the stub then answers without calling through it.
  StubBase(std::shared_ptr<Interface> implementation, std::int32_t objectId, HandlerPtr handler)
      : objectId(objectId),
        implementation(std::move(implementation)),
        connectionHandler(std::move(handler)) {}

  std::int32_t GetStubId() override { return objectId; }
  void* GetObject() override { return implementation.get(); }
  void IncreaseReferenceCount() override { referenceCount.fetch_add(1); }

  // Lowers the count by `count` and returns what is left; a result below zero is reported and
  // kept. The atomic subtraction wraps where plain arithmetic would overflow.
  std::int32_t DecreaseReferenceCount(std::int32_t count) override {
    const std::int32_t before = referenceCount.fetch_sub(count);
    const auto left =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(before) - static_cast<std::uint32_t>(count));
    if (left < 0)
      ReportFatal(Derived::kSourceFile, __LINE__, Derived::kDecreaseReferenceCountFunction,
                  kNegativeReferenceCountText);
    return left;
  }

  bool QueryFlag() override { return true; }

  // A new shared pointer to the served object (empty for a stub made for an empty one).
  std::shared_ptr<Interface> GetImplementation() const { return implementation; }

 protected:
  // Reads the rest of the request header: the module id, which is not looked at, and the
  // method id, which is returned.
  static std::int32_t ReadMethodId(const StreamPtr& request, const HandlerPtr& handler) {
    ValueCodec<unsigned char>::Decode(request, handler);
    return ValueCodec<int>::Decode(request, handler);
  }

  // RELEASE: hands the count to the runtime, then answers with an empty reply. The runtime may
  // drop this stub during `Release`, so what follows it uses only the arguments.
  static StreamPtr ReceiveRelease(Derived& stub, const StreamPtr& request, const HandlerPtr& handler) {
    const std::int32_t count = ValueCodec<int>::Decode(request, handler);
    stub.Release(count);
    StreamPtr reply = handler->Allocate(0);
    handler->Free(request);
    return reply;
  }

  const std::int32_t objectId;
  const std::shared_ptr<Interface> implementation;
  const HandlerPtr connectionHandler;
  std::atomic<std::int32_t> referenceCount{1};

 private:
  void Release(std::int32_t count) {
    // The stored handler, not the one of the call; the local copy outlives the stub if the
    // runtime drops it meanwhile.
    const HandlerPtr handler = connectionHandler;
    handler->DecreaseStubReferenceCount(this->shared_from_this(), count, Derived::kInterfaceName);
  }
};

}  // namespace quorl::iface::mervalox
