#include "Protocol.h"

#include <limits>
#include <stdexcept>

namespace quorl::iface::mervalox {

std::int32_t MessageSize(std::initializer_list<std::int32_t> fieldSizes) {
  std::int64_t total = 0;
  for (std::int32_t size : fieldSizes) total += size;
  if (total > std::numeric_limits<std::int32_t>::max())
    throw std::length_error("message of " + std::to_string(total) + " bytes is too long for a 32-bit size");
  return static_cast<std::int32_t>(total);
}

}  // namespace quorl::iface::mervalox
