#include "ValueCodec.h"

#include "quorl/ipc/RuntimeError.h"

namespace quorl::iface::mervalox {

void ValueCodec<std::string>::RefuseLength(std::int32_t length) {
  throw ipc::RuntimeError("text length " + std::to_string(length) + " is negative");
}

void ValueCodec<std::string>::RefuseText(std::size_t size) {
  throw std::length_error("text of " + std::to_string(size) + " bytes is too long for a 32-bit length");
}

}  // namespace quorl::iface::mervalox
