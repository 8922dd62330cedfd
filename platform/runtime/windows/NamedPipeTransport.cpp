// The Windows transport: the stream core over named pipes.
#include "quorl/ipc/NamedPipeTransport.h"

#include <optional>

#include "../stream/StreamTransport.h"
#include "PipeName.h"

namespace quorl::ipc {

std::shared_ptr<Transport> MakeNamedPipeTransport() { return stream::MakeStreamTransport(); }

std::shared_ptr<Transport> stream::MakeDefaultTransport() { return MakeNamedPipeTransport(); }

std::string NamedPipeNameOf(const std::string& serviceName) {
  std::string error;
  const std::optional<named_pipe::ServicePipe> pipe = named_pipe::ServicePipeOf(serviceName, error);
  return pipe ? pipe->address : "";
}

}  // namespace quorl::ipc
