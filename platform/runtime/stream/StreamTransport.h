// The transport made of the stream core and the platform's half.
#pragma once

#include <memory>

#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

// Services and connections over the platform's streams, one stream per connection. Its settings
// are read from the environment when it is made.
std::shared_ptr<Transport> MakeStreamTransport();

}  // namespace quorl::ipc::stream
