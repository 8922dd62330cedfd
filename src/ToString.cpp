#include "mervalox/ToString.h"

#include <sstream>

namespace quorl::iface::mervalox {

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

template MERVALOX_API std::string ToString<unsigned char>(const unsigned char&);
template MERVALOX_API std::string ToString<int>(const int&);
template MERVALOX_API std::string ToString<double>(const double&);
template MERVALOX_API std::string ToString<std::string>(const std::string&);
template MERVALOX_API std::string ToString<std::shared_ptr<IJdfEncoderServer>>(
    const std::shared_ptr<IJdfEncoderServer>&);
template MERVALOX_API std::string ToString<std::shared_ptr<IJdfEncoderSession>>(
    const std::shared_ptr<IJdfEncoderSession>&);
template MERVALOX_API std::string ToString<long long>(const long long&);
template MERVALOX_API std::string ToString<bool>(const bool&);

}  // namespace quorl::iface::mervalox
