// RuntimeError: the one exception type of the runtime.
#include "quorl/ipc/RuntimeError.h"

namespace quorl::ipc {

RuntimeError::RuntimeError(const std::string& what) : std::runtime_error(what) {}

// Out of line, so that the type's vtable and typeinfo live in this library alone.
RuntimeError::~RuntimeError() = default;

}  // namespace quorl::ipc
