// IProxy: the out-of-line members of the client side's object interface.
#include "quorl/ipc/Stub.h"

namespace quorl::ipc {

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

}  // namespace quorl::ipc
