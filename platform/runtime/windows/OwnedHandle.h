// A Windows handle closed with its owner.
#pragma once

#include <windows.h>

#include <memory>

namespace quorl::ipc::named_pipe {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// Empty when null; a handle that may be INVALID_HANDLE_VALUE does not belong in one.
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace quorl::ipc::named_pipe
