// RuntimeError: the exception the runtime throws for misuse it refuses.
#pragma once

#include <stdexcept>
#include <string>

#include "quorl/ipc/Export.h"

namespace quorl::ipc {

// Raised by the runtime for misuse it refuses: a read past a stream's end, a write past its size,
// a size that no stream can have. The message says what was wrong.
class QUORL_IPC_API RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& what);
  ~RuntimeError() override;
};

}  // namespace quorl::ipc
