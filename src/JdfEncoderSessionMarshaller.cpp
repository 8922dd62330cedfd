#include "mervalox/JdfEncoderSessionMarshaller.h"

#include "References.h"

namespace quorl::iface::mervalox {

namespace {
using Codec = ReferenceCodec<JdfEncoderSessionReference>;
}  // namespace

void JdfEncoderSessionMarshaller::Encode(std::shared_ptr<ipc::ByteStream> stream,
                                         std::shared_ptr<IJdfEncoderSession> session,
                                         std::shared_ptr<ipc::ConnectionHandler> handler) {
  Codec::Encode(stream, session, handler);
}

std::shared_ptr<IJdfEncoderSession> JdfEncoderSessionMarshaller::Decode(
    std::shared_ptr<ipc::ByteStream> stream, std::shared_ptr<ipc::ConnectionHandler> handler) {
  return Codec::Decode(stream, handler);
}

std::int32_t JdfEncoderSessionMarshaller::SizeOf(std::shared_ptr<IJdfEncoderSession> /*session*/) {
  return Codec::SizeOf();
}

}  // namespace quorl::iface::mervalox
