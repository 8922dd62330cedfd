#include "quorl/ipc/Transport.h"

#include <mutex>

#include "quorl/ipc/UnixSocketTransport.h"

namespace quorl::ipc {
namespace {

#if defined(_WIN32)
std::shared_ptr<Transport> DefaultTransport() { return MakeInProcessTransport(); }
#else
std::shared_ptr<Transport> DefaultTransport() { return MakeUnixSocketTransport(); }
#endif

struct TransportSlot {
  std::mutex mutex;
  std::shared_ptr<Transport> transport;
};

TransportSlot& Slot() {
  static TransportSlot slot;
  return slot;
}

thread_local Failure lastFailure;

}  // namespace

void SetLastFailure(Failure failure) { lastFailure = std::move(failure); }
Failure LastFailure() { return lastFailure; }

Service::~Service() = default;
Transport::~Transport() = default;

void SetTransport(std::shared_ptr<Transport> transport) {
  TransportSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  slot.transport = std::move(transport);
}

std::shared_ptr<Transport> CurrentTransport() {
  TransportSlot& slot = Slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.transport) slot.transport = DefaultTransport();
  return slot.transport;
}

}  // namespace quorl::ipc
