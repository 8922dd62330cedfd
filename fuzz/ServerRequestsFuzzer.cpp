// Feeds arbitrary requests to a server connection, as a hostile client would: the input is a
// sequence of messages (see SplitMessages), each a whole request with its object id, sent one
// after the other over a loopback pair to the encoder service's real server and sessions. So
// the server stub, the session stubs, the reference codecs and the ticket decoder all see
// outside bytes, with the state earlier requests left behind.
//
// Beyond the sanitizers, a finding is: a reply that is not allocated at its exact size; a
// server that no longer answers CONNECT, registerEncoderClient and encodeTicket correctly
// afterwards; and a session, stub or connection still alive once the connection is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "JdfEncoderServer.h"
#include "JdfEncoderServerStub.h"
#include "Protocol.h"
#include "mervaloxConnector.h"
#include "quorl/ipc/LoopbackConnection.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace {

using namespace quorl::iface::mervalox;
using mervalox::fuzz::Bytes;
using quorl::iface::pallondra::TicketSettings;
using quorl::iface::pallondra::TicketSettingsMarshaller;

// The service's server, remembering every session it hands out so the target can check that
// the connection's end releases them all.
class WatchedServer final : public mervalox::apps::JdfEncoderServer {
 public:
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override {
    auto session = JdfEncoderServer::registerEncoderClient(clientName);
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
  }

  bool AnySessionAlive() {
    std::lock_guard lock(mutex_);
    for (const auto& session : sessions_)
      if (!session.expired()) return true;
    return false;
  }
  void Forget() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<IJdfEncoderSession>> sessions_;
};

StreamPtr Request(std::int32_t objectId, std::int32_t methodId, const Bytes& body) {
  auto request = ByteStream::Create(static_cast<std::uint32_t>(kRequestHeaderSize + body.size()));
  WriteRequestHeader(request, objectId, 1, methodId, nullptr);
  request->Write(body.data(), static_cast<std::uint32_t>(body.size()));
  return request;
}

Bytes TextBytes(const std::string& text) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(ValueCodec<std::string>::SizeOf(text)));
  ValueCodec<std::string>::Encode(stream, text, nullptr);
  return mervalox::fuzz::BytesOf(*stream);
}

std::int32_t IdAt(const StreamPtr& reply) { return ValueCodec<int>::Decode(reply, nullptr); }

// Whatever came before, the server must still serve a client that follows the protocol.
void RequireHealthy(quorl::ipc::ConnectionBase& client) {
  const StreamPtr connect = client.Send(Request(kRootObjectId, MethodId::kConnect, {}), true);
  FUZZ_REQUIRE(connect && connect->Size() == 13);
  const std::int32_t serverId = IdAt(connect);
  FUZZ_REQUIRE(serverId > 0);
  FUZZ_REQUIRE(ValueCodec<std::string>::Decode(connect, nullptr) == ServerVersion);

  const StreamPtr registered =
      client.Send(Request(serverId, MethodId::kRegisterEncoderClient, TextBytes("health check")), true);
  FUZZ_REQUIRE(registered && registered->Size() == 4);
  const std::int32_t sessionId = IdAt(registered);
  FUZZ_REQUIRE(sessionId > 0);

  TicketSettings settings;
  Bytes body = TextBytes("file:///health.pdf");
  auto ticket = ByteStream::Create(static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(settings)));
  TicketSettingsMarshaller::Encode(ticket, settings, nullptr);
  body.insert(body.end(), ticket->Data(), ticket->Data() + ticket->Size());
  const StreamPtr encoded = client.Send(Request(sessionId, MethodId::kEncodeTicket, body), true);
  FUZZ_REQUIRE(encoded && encoded->Size() >= 5);
  FUZZ_REQUIRE(ValueCodec<bool>::Decode(encoded, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto server = std::make_shared<WatchedServer>();
  mervalox::fuzz::QuietRecords quiet;

  std::weak_ptr<quorl::ipc::ConnectionBase> serverEnd;
  {
    // The root stub factory of the connector, with the server fixed.
    auto pair = quorl::ipc::MakeLoopbackPair(
        ModuleList(), [](std::uint32_t id, std::shared_ptr<quorl::ipc::ConnectionHandler> handler) {
          return std::make_shared<JdfEncoderServerStub>(server, static_cast<std::int32_t>(id),
                                                        std::move(handler));
        });
    serverEnd = pair.server;

    for (const Bytes& message : mervalox::fuzz::SplitMessages(data, size)) {
      const StreamPtr reply =
          pair.client->Send(mervalox::fuzz::StreamOf(message.data(), message.size()), true);
      if (reply) FUZZ_REQUIRE(reply->Size() == reply->Capacity());
    }
    RequireHealthy(*pair.client);
  }
  // The client end is gone: the server end dropped its stubs, and with them every session and
  // its own last owner.
  FUZZ_REQUIRE(serverEnd.expired());
  FUZZ_REQUIRE(!server->AnySessionAlive());
  server->Forget();
  return 0;
}
