#include "quorl/ipc/NamedPipeTransport.h"

#include <optional>

#include "PipeName.h"
#include "UserSid.h"

namespace quorl::ipc {

std::string NamedPipeNameOf(const std::string& serviceName) {
  std::string error;
  const std::optional<named_pipe::UserSid> user = named_pipe::UserSid::OfCurrentProcess(error);
  if (!user) return "";
  return named_pipe::PipeNameFor(user->Text(), serviceName, error).value_or("");
}

}  // namespace quorl::ipc
