#pragma once

#include <cstdint>
#include <memory>

#include "Protocol.h"
#include "Report.h"
#include "ValueCodec.h"
#include "quorl/ipc/ConnectionHandler.h"

namespace quorl::iface::mervalox {

// The find-or-make of interface references, written once for both interfaces. A reference
// travels as the object id of its stub. `Reference` names the interface, its `Stub` and `Proxy`
// classes, and the records of its marshaller (`kSourceFile`, `kDecodeFunction`,
// `kDecodeFailedText`).
//
// Stubs and proxies are made only by the factories handed to the runtime, so the runtime's
// tables decide whether an object already has one.
template <typename Reference>
struct ReferenceCodec {
  using Interface = typename Reference::Interface;
  using Stub = typename Reference::Stub;
  using Proxy = typename Reference::Proxy;

  // Writes the reference's object id: on a server connection that of the object's stub, on a
  // client connection that of our proxy. A reference with no wire form here is written as
  // `kNoObjectId`.
  static void Encode(const StreamPtr& stream, const std::shared_ptr<Interface>& object,
                     const HandlerPtr& handler) {
    const std::int32_t id = handler->IsServer() ? StubIdOf(object, handler) : ProxyIdOf(object, handler);
    ValueCodec<int>::Encode(stream, id, handler);
  }

  // Reads an object id: on a server connection the object its stub serves, on a client
  // connection the connection's proxy for it. An id that leads to nothing is reported and
  // gives an empty pointer; the id's bytes are consumed either way.
  static std::shared_ptr<Interface> Decode(const StreamPtr& stream, const HandlerPtr& handler) {
    const std::int32_t id = ValueCodec<int>::Decode(stream, handler);
    std::shared_ptr<Interface> object =
        handler->IsServer() ? ServedObject(id, handler) : ProxyFor(id, handler);
    if (!object)
      ReportFatal(Reference::kSourceFile, __LINE__, Reference::kDecodeFunction, Reference::kDecodeFailedText);
    return object;
  }

  static constexpr std::int32_t SizeOf() { return kReferenceSize; }

 private:
  // No stub (an empty object, a full table) or a stub of another class: no wire form.
  static std::int32_t StubIdOf(const std::shared_ptr<Interface>& object, const HandlerPtr& handler) {
    const ipc::StubFactory factory = [object, handler](std::int32_t id) -> std::shared_ptr<ipc::IStub> {
      return std::make_shared<Stub>(object, id, handler);
    };
    const auto stub = std::dynamic_pointer_cast<Stub>(
        handler->GetOrCreateStub(static_cast<void*>(object.get()), Stub::kInterfaceName, factory));
    return stub ? stub->GetStubId() : kNoObjectId;
  }

  // Only our proxy of this very connection names an object the peer knows: an empty
  // reference, a local object or a proxy of another connection has no wire form.
  static std::int32_t ProxyIdOf(const std::shared_ptr<Interface>& object, const HandlerPtr& handler) {
    const auto proxy = std::dynamic_pointer_cast<Proxy>(object);
    return proxy && proxy->GetConnectionHandler() == handler ? proxy->ObjectId() : kNoObjectId;
  }

  static std::shared_ptr<Interface> ServedObject(std::int32_t id, const HandlerPtr& handler) {
    const auto stub = std::dynamic_pointer_cast<Stub>(handler->GetStub(id));
    return stub ? stub->GetImplementation() : nullptr;
  }

  static std::shared_ptr<Interface> ProxyFor(std::int32_t id, const HandlerPtr& handler) {
    const ipc::ProxyFactory factory = [id, handler]() -> std::shared_ptr<ipc::IProxy> {
      return std::make_shared<Proxy>(id, handler);
    };
    return std::dynamic_pointer_cast<Interface>(handler->GetOrCreateProxy(id, factory));
  }
};

}  // namespace quorl::iface::mervalox
