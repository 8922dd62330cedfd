#include "quorl/ipc/Stub.h"

namespace quorl::ipc {

IStub::IStub() = default;
IStub::~IStub() = default;

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

}  // namespace quorl::ipc
