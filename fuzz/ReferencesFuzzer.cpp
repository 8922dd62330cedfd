// Feeds arbitrary bytes to both reference marshallers' Decode, on a server connection and on a
// client connection. The first byte picks the side; the rest is read as one reference after
// another, each read by the marshaller its position picks (a bit of the first byte), until the
// stream is used up. Beyond the sanitizers, a finding is a reference that is not what its id
// names: on the server the very object its stub serves (and nothing for an id naming no stub or
// a stub of the other interface); on the client the one live proxy of that id, which encodes
// back to the same id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderSessionProxy.h"
#include "ScriptedConnection.h"
#include "mervalox/JdfEncoderServerMarshaller.h"
#include "mervalox/JdfEncoderSessionMarshaller.h"
#include "mervaloxConnector.h"
#include "quorl/ipc/RuntimeError.h"

namespace {

using namespace quorl::iface::mervalox;
using mervalox::fuzz::ScriptedConnection;

struct Server final : IJdfEncoderServer {
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string&) override { return nullptr; }
};
struct Session final : IJdfEncoderSession {
  bool encodeTicket(const std::string&, const TicketSettings&, std::string&) override { return false; }
};

std::int32_t IdOf(const StreamPtr& stream, std::uint32_t at) {
  std::int32_t id;
  std::memcpy(&id, stream->Data() + at, 4);
  return id;
}

template <typename Marshaller, typename Object>
std::int32_t EncodedId(const std::shared_ptr<Object>& object,
                       const std::shared_ptr<ScriptedConnection>& connection) {
  auto stream = ByteStream::Create(4);
  Marshaller::Encode(stream, object, connection);
  FUZZ_REQUIRE(stream->Size() == 4);
  return IdOf(stream, 0);
}

void DecodeOnServer(const StreamPtr& stream, std::uint8_t choices) {
  auto connection =
      std::make_shared<ScriptedConnection>(true, ModuleList(), std::vector<mervalox::fuzz::Bytes>{});
  const auto server = std::make_shared<Server>();
  const auto session = std::make_shared<Session>();
  // Stubs as earlier replies would have made them.
  const std::int32_t serverId =
      EncodedId<JdfEncoderServerMarshaller>(std::shared_ptr<IJdfEncoderServer>(server), connection);
  const std::int32_t sessionId =
      EncodedId<JdfEncoderSessionMarshaller>(std::shared_ptr<IJdfEncoderSession>(session), connection);
  FUZZ_REQUIRE(serverId > 0 && sessionId > 0 && serverId != sessionId);

  for (int n = 0; stream->Remaining() > 0; ++n) {
    const std::uint32_t at = stream->ReadOffset();
    const bool readServer = (choices >> (n % 7)) & 1;
    try {
      if (readServer) {
        const auto object = JdfEncoderServerMarshaller::Decode(stream, connection);
        FUZZ_REQUIRE(object == (IdOf(stream, at) == serverId ? server : nullptr));
      } else {
        const auto object = JdfEncoderSessionMarshaller::Decode(stream, connection);
        FUZZ_REQUIRE(object == (IdOf(stream, at) == sessionId ? session : nullptr));
      }
    } catch (const quorl::ipc::RuntimeError&) {
      FUZZ_REQUIRE(stream->Remaining() < 4);  // only a stream too short for an id is refused
      break;
    }
    FUZZ_REQUIRE(stream->ReadOffset() == at + 4);
  }
  connection->DropStubs();  // the stubs hold the connection
}

// Reads the reference at `at` on a client connection: nothing, or the proxy of the id it names,
// which encodes back to that id.
template <typename Marshaller, typename Proxy>
std::shared_ptr<void> DecodeProxy(const StreamPtr& stream, std::uint32_t at,
                                  const std::shared_ptr<ScriptedConnection>& connection) {
  const auto object = Marshaller::Decode(stream, connection);
  if (object) {
    const auto proxy = std::dynamic_pointer_cast<Proxy>(object);
    FUZZ_REQUIRE(proxy && proxy->ObjectId() == IdOf(stream, at));
    FUZZ_REQUIRE(EncodedId<Marshaller>(object, connection) == IdOf(stream, at));
  }
  return object;
}

void DecodeOnClient(const StreamPtr& stream, std::uint8_t choices) {
  auto connection =
      std::make_shared<ScriptedConnection>(false, ModuleList(), std::vector<mervalox::fuzz::Bytes>{});
  std::vector<std::shared_ptr<void>> held;
  for (int n = 0; stream->Remaining() > 0; ++n) {
    const std::uint32_t at = stream->ReadOffset();
    const bool readServer = (choices >> (n % 7)) & 1;
    try {
      held.push_back(
          readServer
              ? DecodeProxy<JdfEncoderServerMarshaller, JdfEncoderServerProxy>(stream, at, connection)
              : DecodeProxy<JdfEncoderSessionMarshaller, JdfEncoderSessionProxy>(stream, at, connection));
    } catch (const quorl::ipc::RuntimeError&) {
      FUZZ_REQUIRE(stream->Remaining() < 4);
      break;
    }
    // A negative id never gives a proxy.
    if (IdOf(stream, at) < 0) FUZZ_REQUIRE(held.back() == nullptr);
  }
  held.clear();  // each proxy sends its RELEASE and leaves the table
  FUZZ_REQUIRE(connection->LiveProxyCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  mervalox::fuzz::QuietRecords quiet;
  const auto stream = mervalox::fuzz::StreamOf(data + 1, size - 1);
  const std::uint8_t choices = data[0] >> 1;
  if (data[0] & 1)
    DecodeOnServer(stream, choices);
  else
    DecodeOnClient(stream, choices);
  return 0;
}
