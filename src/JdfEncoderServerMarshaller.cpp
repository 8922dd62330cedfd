#include "mervalox/JdfEncoderServerMarshaller.h"

#include "References.h"

namespace quorl::iface::mervalox {

namespace {
using Codec = ReferenceCodec<JdfEncoderServerReference>;
}  // namespace

void JdfEncoderServerMarshaller::Encode(std::shared_ptr<ipc::ByteStream> stream,
                                        std::shared_ptr<IJdfEncoderServer> server,
                                        std::shared_ptr<ipc::ConnectionHandler> handler) {
  Codec::Encode(stream, server, handler);
}

std::shared_ptr<IJdfEncoderServer> JdfEncoderServerMarshaller::Decode(
    std::shared_ptr<ipc::ByteStream> stream, std::shared_ptr<ipc::ConnectionHandler> handler) {
  return Codec::Decode(stream, handler);
}

std::int32_t JdfEncoderServerMarshaller::SizeOf(std::shared_ptr<IJdfEncoderServer> /*server*/) {
  return Codec::SizeOf();
}

}  // namespace quorl::iface::mervalox
