// Writing a frame to a channel: its header and payload gathered into one write, by a deadline.
#pragma once

#include <cstdint>
#include <vector>

#include "Channel.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"

namespace quorl::ipc::stream {

// Writes `header` and `payload` (may be empty: a NoReply frame) by `deadline`.
IoResult WriteFrame(Channel& channel, const wire::FrameHeader& header, const ByteStream* payload,
                    Deadline deadline);

// Writes `bytes` as they are (a hello) by `deadline`.
IoResult WriteBytes(Channel& channel, const std::vector<std::uint8_t>& bytes, Deadline deadline);

}  // namespace quorl::ipc::stream
