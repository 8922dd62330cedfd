// IStub: the out-of-line members of the server side's object interface.
#include "quorl/ipc/Stub.h"

namespace quorl::ipc {

IStub::IStub() = default;
IStub::~IStub() = default;

}  // namespace quorl::ipc
