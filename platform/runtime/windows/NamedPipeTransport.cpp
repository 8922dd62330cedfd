#include "quorl/ipc/NamedPipeTransport.h"

#include <optional>

#include "PipeName.h"

namespace quorl::ipc {

std::string NamedPipeNameOf(const std::string& serviceName) {
  std::string error;
  const std::optional<named_pipe::ServicePipe> pipe = named_pipe::ServicePipeOf(serviceName, error);
  return pipe ? pipe->address : "";
}

}  // namespace quorl::ipc
