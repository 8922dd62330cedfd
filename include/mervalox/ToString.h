#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mervalox/Export.h"
#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/IJdfEncoderSession.h"

namespace quorl::iface::mervalox {

// The text a default-state output string stream holds after `value` is inserted into it: an
// unsigned char as the byte itself, a bool as 1 or 0, a double with 6 significant digits, a
// shared pointer as the address it holds. Defined for exactly the eight types below; safe on
// any thread.
template <typename T>
std::string ToString(const T& value);

extern template MERVALOX_API std::string ToString<unsigned char>(const unsigned char&);
extern template MERVALOX_API std::string ToString<int>(const int&);
extern template MERVALOX_API std::string ToString<double>(const double&);
extern template MERVALOX_API std::string ToString<std::string>(const std::string&);
extern template MERVALOX_API std::string ToString<std::shared_ptr<IJdfEncoderServer>>(
    const std::shared_ptr<IJdfEncoderServer>&);
extern template MERVALOX_API std::string ToString<std::shared_ptr<IJdfEncoderSession>>(
    const std::shared_ptr<IJdfEncoderSession>&);
extern template MERVALOX_API std::string ToString<long long>(const long long&);
extern template MERVALOX_API std::string ToString<bool>(const bool&);

}  // namespace quorl::iface::mervalox
