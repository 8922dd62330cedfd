// Writing a frame to a channel: its header and payload gathered into one write, by a deadline.
#include "FrameWriter.h"

namespace quorl::ipc::stream {

IoResult WriteFrame(Channel& channel, const wire::FrameHeader& header, const ByteStream* payload,
                    Deadline deadline) {
  const std::array<std::uint8_t, wire::kFrameHeaderSize> head = wire::EncodeFrameHeader(header);
  const ConstBuffer parts[] = {{head.data(), head.size()},
                               {payload ? payload->Data() : nullptr, payload ? payload->Size() : 0}};
  return channel.WriteAll(parts, deadline);
}

IoResult WriteBytes(Channel& channel, const std::vector<std::uint8_t>& bytes, Deadline deadline) {
  const ConstBuffer part{bytes.data(), bytes.size()};
  return channel.WriteAll(std::span(&part, 1), deadline);
}

}  // namespace quorl::ipc::stream
