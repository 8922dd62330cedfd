// Feeds arbitrary replies to the client side, as a hostile server would: the connector's
// CONNECT, the server proxy's registerEncoderClient and the session proxy's encodeTicket each
// read the next reply of the input (a sequence of messages, see SplitMessages; the first byte
// picks where the client starts). A reply too short for its fields may be refused with the
// runtime's error; beyond the sanitizers, a finding is a result that differs from what the
// reply's bytes say, or an output text changed by a refused reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "JdfEncoderServerProxy.h"
#include "JdfEncoderSessionProxy.h"
#include "ScriptedConnection.h"
#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/JdfEncoderServerMarshaller.h"
#include "mervalox/JdfEncoderSessionMarshaller.h"
#include "mervaloxConnector.h"
#include "quorl/ipc/RuntimeError.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace {

using namespace quorl::iface::mervalox;
using mervalox::fuzz::Bytes;
using mervalox::fuzz::ScriptedConnection;

std::optional<std::int32_t> IdIn(const Bytes* reply) {
  if (reply == nullptr || reply->size() < 4) return std::nullopt;
  std::int32_t id;
  std::memcpy(&id, reply->data(), 4);
  return id;
}

// A reference decoded from a reply must be the proxy of the id the reply carries. Only an id
// that a stub can have (not negative) gives one, and not an id the client already holds a proxy
// of the other interface for (`takenId`), which only a lying server can send.
template <typename Proxy, typename Interface>
void RequireProxyFor(const std::shared_ptr<Interface>& object, const Bytes* reply,
                     std::optional<std::int32_t> takenId = std::nullopt) {
  const std::optional<std::int32_t> id = IdIn(reply);
  FUZZ_REQUIRE(id.has_value());
  if (*id < 0 || id == takenId) {
    FUZZ_REQUIRE(object == nullptr);
    return;
  }
  const auto proxy = std::dynamic_pointer_cast<Proxy>(object);
  FUZZ_REQUIRE(proxy && proxy->ObjectId() == *id);
}

std::shared_ptr<IJdfEncoderServer> Connect(const std::shared_ptr<ScriptedConnection>& connection) {
  quorl::ipc::SetTransport(std::make_shared<mervalox::fuzz::ScriptedTransport>(connection));
  std::shared_ptr<IJdfEncoderServer> server;
  try {
    server = IJdfEncoderServer::Connect();
  } catch (const quorl::ipc::RuntimeError&) {
  }
  quorl::ipc::SetTransport(nullptr);
  if (server) RequireProxyFor<JdfEncoderServerProxy>(server, connection->LastReply());
  return server;
}

std::shared_ptr<IJdfEncoderSession> Register(IJdfEncoderServer& server, ScriptedConnection& connection) {
  try {
    auto session = server.registerEncoderClient("abc");
    const Bytes* reply = connection.LastReply();
    const auto serverProxy = dynamic_cast<JdfEncoderServerProxy*>(&server);
    if (reply != nullptr) RequireProxyFor<JdfEncoderSessionProxy>(session, reply, serverProxy->ObjectId());
    return session;
  } catch (const quorl::ipc::RuntimeError&) {
    return nullptr;
  }
}

// What a reply of encodeTicket says: the flag and the text, if the reply holds them.
struct Answer {
  bool flag;
  std::string text;
};
std::optional<Answer> AnswerIn(const Bytes& reply) {
  if (reply.size() < 5) return std::nullopt;
  std::int32_t length;
  std::memcpy(&length, reply.data() + 1, 4);
  if (length < 0 || static_cast<std::size_t>(length) > reply.size() - 5) return std::nullopt;
  return Answer{reply[0] != 0, std::string(reinterpret_cast<const char*>(reply.data() + 5), length)};
}

void EncodeTickets(IJdfEncoderSession& session, ScriptedConnection& connection) {
  quorl::iface::pallondra::TicketSettings settings;
  settings.jobName = "fuzzed replies";
  // One call per reply left, and one more that finds the connection lost.
  for (std::size_t calls = connection.RepliesLeft() + 1; calls > 0; --calls) {
    std::string output = "left from before";
    const bool lost = connection.RepliesLeft() == 0;
    bool flag = false;
    try {
      flag = session.encodeTicket("file:///doc.pdf", settings, output);
    } catch (const quorl::ipc::RuntimeError&) {
      FUZZ_REQUIRE(!lost && !AnswerIn(*connection.LastReply()).has_value());
      FUZZ_REQUIRE(output == "left from before");
      continue;
    }
    if (lost) {
      FUZZ_REQUIRE(!flag && output.empty());
      continue;
    }
    const std::optional<Answer> answer = AnswerIn(*connection.LastReply());
    FUZZ_REQUIRE(answer.has_value() && answer->flag == flag && answer->text == output);
  }
}

// A reference to `id` decoded on `connection`, as if a reply had carried it.
template <typename Marshaller>
auto DecodeReference(std::int32_t id, const std::shared_ptr<ScriptedConnection>& connection) {
  auto stream = quorl::ipc::ByteStream::Create(4);
  stream->Write(&id, 4);
  return Marshaller::Decode(stream, connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  mervalox::fuzz::QuietRecords quiet;
  auto connection = std::make_shared<ScriptedConnection>(false, ModuleList(),
                                                         mervalox::fuzz::SplitMessages(data + 1, size - 1));
  std::shared_ptr<IJdfEncoderServer> server;
  std::shared_ptr<IJdfEncoderSession> session;
  switch (data[0] % 3) {
    case 0:
      server = Connect(connection);
      break;
    case 1:
      server = DecodeReference<JdfEncoderServerMarshaller>(1, connection);
      break;
    case 2:
      session = DecodeReference<JdfEncoderSessionMarshaller>(2, connection);
      break;
  }
  if (server && !session) session = Register(*server, *connection);
  if (session) EncodeTickets(*session, *connection);

  // Destroyed proxies leave the connection's table.
  session.reset();
  server.reset();
  FUZZ_REQUIRE(connection->LiveProxyCount() == 0);
  return 0;
}
