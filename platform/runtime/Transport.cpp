// Transport: the current transport, and each thread's last Listen or Connect failure.
#include "quorl/ipc/Transport.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "stream/StreamTransport.h"

namespace quorl::ipc {
namespace {

struct TransportSlot {
  std::mutex mutex;
  std::shared_ptr<Transport> transport;
};

TransportSlot& Slot() {
  static TransportSlot slot;
  return slot;
}

// Longer reasons are cut; a reason is one line.
constexpr std::size_t kFailureReasonBudget = 2048;

// Trivially destructible: a thread-local object with a destructor would keep this library loaded
// on Windows until its thread ends, whatever FreeLibrary says.
struct FailureSlot {
  FailureKind kind = FailureKind::kNone;
  std::size_t size = 0;
  char reason[kFailureReasonBudget];
};
thread_local FailureSlot lastFailure;

}  // namespace

void SetLastFailure(Failure failure) {
  lastFailure.kind = failure.kind;
  lastFailure.size = std::min(failure.reason.size(), kFailureReasonBudget);
  std::memcpy(lastFailure.reason, failure.reason.data(), lastFailure.size);
}
Failure LastFailure() { return {lastFailure.kind, std::string(lastFailure.reason, lastFailure.size)}; }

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
  if (!slot.transport) slot.transport = stream::MakeDefaultTransport();
  return slot.transport;
}

}  // namespace quorl::ipc
