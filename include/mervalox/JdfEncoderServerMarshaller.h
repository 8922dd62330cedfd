#pragma once

#include <cstdint>
#include <memory>

#include "mervalox/Export.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/ConnectionHandler.h"

namespace quorl::iface::mervalox {

// Wire codec of references to `IJdfEncoderServer`: the 4-byte object id of the server object's stub.
class MERVALOX_API JdfEncoderServerMarshaller {
 public:
  // Writes 4 bytes. On a server connection: the id of the server object's stub, made if the
  // connection has none. On a client connection: the id of a server proxy. A reference with
  // no wire form (an empty one, a client's own object, a refused stub) is written as an id
  // that no object has, which the peer decodes as an empty reference. Throws
  // `quorl::ipc::RuntimeError` when the stream has no room for 4 more bytes.
  static void Encode(std::shared_ptr<ipc::ByteStream> stream, std::shared_ptr<IJdfEncoderServer> server,
                     std::shared_ptr<ipc::ConnectionHandler> handler);

  // Reads 4 bytes. On a server connection: the very object the stub of that id serves. On a
  // client connection: the connection's proxy for that id. Returns an empty pointer, after a
  // record, when the id leads to no server. Throws `quorl::ipc::RuntimeError` when fewer than 4
  // bytes are left to read.
  static std::shared_ptr<IJdfEncoderServer> Decode(std::shared_ptr<ipc::ByteStream> stream,
                                                   std::shared_ptr<ipc::ConnectionHandler> handler);

  // Always 4.
  static std::int32_t SizeOf(std::shared_ptr<IJdfEncoderServer> server);
};

}  // namespace quorl::iface::mervalox
