// The transport made of the stream core and the platform's half.
#pragma once

#include <memory>

#include "quorl/ipc/Transport.h"

namespace quorl::ipc::stream {

// Services and connections over the platform's channels: a connection is one or more channels
// (MERVALOX_CHANNELS_PER_CONNECTION) that carry its calls side by side. Its settings are read
// from the environment when it is made; a bad one is recorded and its default used.
std::shared_ptr<Transport> MakeStreamTransport();

// The transport CurrentTransport starts with. Defined by the platform half that is built in (the
// Unix-socket one, or the named-pipe one), so that the core never names a platform.
std::shared_ptr<Transport> MakeDefaultTransport();

}  // namespace quorl::ipc::stream
