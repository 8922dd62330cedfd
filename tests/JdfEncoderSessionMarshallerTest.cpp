/*
 * Checks the encoding and decoding of session references on both kinds of connection. A server
 * connection maps a session to a stub and back to the same object, and a client connection maps an
 * id to a shared proxy and back to the id. The two directions treat failure differently: decoding
 * an id that leads to no session returns null and records one fatal, while encoding a reference
 * that cannot be expressed silently writes -1. Tables of cases run the failures through a server
 * or a client connection as each case asks.
 */
#include "mervalox/JdfEncoderSessionMarshaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionProxy.h"
#include "JdfEncoderSessionStub.h"
#include "mervalox/JdfEncoderServerMarshaller.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Marshaller = JdfEncoderSessionMarshaller;

// Each call fills a fresh stream, so repeated encodes of one session can be compared byte for
// byte.
std::string EncodedHex(const std::shared_ptr<IJdfEncoderSession>& session, const HandlerPtr& handler) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(Marshaller::SizeOf(session)));
  Marshaller::Encode(stream, session, handler);
  return ToHex(*stream);
}

struct SessionMarshallerTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> server = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<RecordingConnection> client = std::make_shared<RecordingConnection>(false);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  RecordCapture capture;

  // Stubs made with a pointer to this connection are also held by it, so the table is emptied
  // explicitly.
  ~SessionMarshallerTest() override { server->DropStubs(); }
};

TEST_F(SessionMarshallerTest, SizeIsFourWhateverTheReference) {
  EXPECT_EQ(Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(Marshaller::SizeOf(session), 4);
}

TEST_F(SessionMarshallerTest, ServerSideEncodeMakesTheStubOnceAndCountsEveryReference) {
  EXPECT_EQ(EncodedHex(session, server), "01 00 00 00");
  EXPECT_EQ(EncodedHex(session, server), "01 00 00 00");
  EXPECT_THAT(Trail(*server),
              ElementsAre("GetOrCreateStub JdfEncoderSession", "GetOrCreateStub JdfEncoderSession"));

  auto stub = std::dynamic_pointer_cast<JdfEncoderSessionStub>(server->GetStub(1));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetImplementation(), session);
  // The cast to the interface comes first because converting a FakeSession pointer straight to
  // void* could give another address if the interface is not at the start of the object.
  EXPECT_EQ(stub->GetObject(), static_cast<void*>(static_cast<IJdfEncoderSession*>(session.get())));
  // Decreasing by 0 reads the count without changing it. Two encodes of the session gave out two
  // references to one stub.
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 2);
  EXPECT_EQ(server->StubCount(), 1u);
}

TEST_F(SessionMarshallerTest, ServerSideRoundTripGivesBackTheVerySameObject) {
  auto stream = ByteStream::Create(4);
  Marshaller::Encode(stream, session, server);
  std::shared_ptr<IJdfEncoderSession> decoded = Marshaller::Decode(stream, server);
  EXPECT_EQ(decoded, std::shared_ptr<IJdfEncoderSession>(session));
  // On the connection that owns the stub, the id resolves to the implementation directly, with no
  // proxy in between.
  EXPECT_EQ(std::dynamic_pointer_cast<JdfEncoderSessionProxy>(decoded), nullptr);
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(SessionMarshallerTest, DecodeThatLeadsToNoSessionIsReportedAndConsumesTheId) {
  auto serverObject = std::make_shared<FakeServer>();
  server->AddStub(std::make_shared<JdfEncoderServerStub>(serverObject, 4, server));
  // This stub has the right class but no implementation, so the lookup and the type check succeed
  // and the decode still ends with null.
  server->AddStub(std::make_shared<JdfEncoderSessionStub>(nullptr, 5, server));
  // Held for the whole test, so that id 6 on the client already belongs to a server proxy when the
  // session decode asks for it.
  auto liveServerProxy =
      client->GetOrCreateProxy(6, [this] { return std::make_shared<JdfEncoderServerProxy>(6, client); });
  struct Case {
    const char* name;
    bool onServer;
    const char* idHex;
  };
  const Case cases[] = {
      {"unknown id", true, "63 00 00 00"},
      {"stub of a server object", true, "04 00 00 00"},
      {"stub serving nothing", true, "05 00 00 00"},
      {"negative id on a server", true, "FF FF FF FF"},
      {"negative id on a client", false, "FF FF FF FF"},
      {"proxy of a server object", false, "06 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    // The extra AB byte stands for whatever follows the reference. Five bytes less the four of the
    // id leave one, so a failed decode neither stops short nor reads on.
    auto stream = StreamOf(FromHex(std::string(c.idHex) + " AB"));
    EXPECT_EQ(Marshaller::Decode(stream, c.onServer ? HandlerPtr(server) : HandlerPtr(client)), nullptr);
    EXPECT_EQ(stream->Remaining(), 1u);
    const auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].text, "Failed to decode JdfEncoderSession");
    EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderSessionMarshaller");
    EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderSessionMarshaller::Decode");
  }
}

TEST_F(SessionMarshallerTest, ClientSideDecodeFindsOrMakesTheProxyAndEncodesItBack) {
  std::shared_ptr<IJdfEncoderSession> first = Marshaller::Decode(StreamOf(FromHex("05 00 00 00")), client);
  auto proxy = std::dynamic_pointer_cast<JdfEncoderSessionProxy>(first);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ObjectId(), 5);
  EXPECT_EQ(proxy->ReferenceCount(), 1);

  // The same id finds the living proxy instead of making another, and its count goes from 1 to 2
  // because each received reference is counted.
  std::shared_ptr<IJdfEncoderSession> second = Marshaller::Decode(StreamOf(FromHex("05 00 00 00")), client);
  EXPECT_EQ(second, first);
  EXPECT_EQ(proxy->ReferenceCount(), 2);

  EXPECT_EQ(EncodedHex(first, client), "05 00 00 00");
  EXPECT_THAT(capture.Records(), IsEmpty());
}

// A reference with no wire form travels as an id no object has; the runtime refuses to make a
// proxy for it, so the peer decodes an empty reference.
TEST_F(SessionMarshallerTest, ReferencesWithNoWireFormAreWrittenAsNoObject) {
  // The foreign proxy has id 5 on its own connection only. Written to a different connection, 5
  // could name some unrelated object there, so the id must not be used.
  auto elsewhere = std::make_shared<RecordingConnection>(false);
  auto foreignProxy = std::make_shared<JdfEncoderSessionProxy>(5, elsewhere);
  struct Case {
    const char* name;
    bool onServer;
    std::shared_ptr<IJdfEncoderSession> session;
    // Two levels of emptiness matter here: nullopt leaves the connection's own stub handling in
    // place, while a contained null pointer makes the connection hand back no stub.
    std::optional<std::shared_ptr<quorl::ipc::IStub>> stubOverride;
  };
  const Case cases[] = {
      {"empty, on a server", true, nullptr, std::nullopt},
      {"refused by a full table", true, session, std::shared_ptr<quorl::ipc::IStub>()},
      {"stub of another class", true, session,
       std::make_shared<JdfEncoderServerStub>(std::make_shared<FakeServer>(), 8, server)},
      {"empty, on a client", false, nullptr, std::nullopt},
      {"a client's own object", false, session, std::nullopt},
      {"proxy of another connection", false, foreignProxy, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps an override from reaching the next one and lets the
    // stub count start at zero.
    auto connection = std::make_shared<RecordingConnection>(c.onServer);
    if (c.stubOverride) connection->OverrideGetOrCreateStub(*c.stubOverride);
    EXPECT_EQ(EncodedHex(c.session, connection), "FF FF FF FF");
    EXPECT_EQ(connection->StubCount(), 0u);
  }
  EXPECT_THAT(capture.Records(), IsEmpty());
  // Encoding deals only with the reference and does not call into the session.
  EXPECT_EQ(session->calls, 0);
}

}  // namespace
