#include "Protocol.h"

#include <limits>
#include <stdexcept>

namespace quorl::iface::mervalox {

void RefuseMessageSize(std::int64_t total) {
  throw std::length_error("message of " + std::to_string(total) + " bytes is too long for a 32-bit size");
}

}  // namespace quorl::iface::mervalox
