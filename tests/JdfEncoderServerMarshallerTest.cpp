/*
 * Checks how a reference to a server object travels as a four-byte little-endian id. On a server
 * connection, encoding obtains a stub for the object and writes the stub's id, and decoding looks
 * that id up to return the object itself. On a client connection the same id leads to a proxy,
 * which encodes back to the id it came from. Both connections are recording fakes, so the tests
 * compare wire bytes, the runtime calls made and the diagnostic records captured.
 */
#include "mervalox/JdfEncoderServerMarshaller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionStub.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Marshaller = JdfEncoderServerMarshaller;

// The stream is created with the size SizeOf reports, so the size and the bytes Encode writes are
// exercised as a pair.
std::string EncodedHex(const std::shared_ptr<IJdfEncoderServer>& object, const HandlerPtr& handler) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(Marshaller::SizeOf(object)));
  Marshaller::Encode(stream, object, handler);
  return ToHex(*stream);
}

struct ServerMarshallerTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> server = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<RecordingConnection> client = std::make_shared<RecordingConnection>(false);
  std::shared_ptr<FakeServer> object = std::make_shared<FakeServer>();
  RecordCapture capture;

  // The connection holds stubs that were themselves made with a pointer to it, so they are dropped
  // by hand before the fixture's own pointers go.
  ~ServerMarshallerTest() override { server->DropStubs(); }
};

TEST_F(ServerMarshallerTest, SizeIsFourWhateverTheReference) {
  EXPECT_EQ(Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(Marshaller::SizeOf(object), 4);
}

TEST_F(ServerMarshallerTest, ServerSideRoundTripGivesBackTheVerySameObject) {
  auto stream = ByteStream::Create(4);
  Marshaller::Encode(stream, object, server);
  EXPECT_EQ(ToHex(*stream), "01 00 00 00");
  EXPECT_THAT(Trail(*server), ElementsAre("GetOrCreateStub JdfEncoderServer"));
  ASSERT_NE(std::dynamic_pointer_cast<JdfEncoderServerStub>(server->GetStub(1)), nullptr);

  // There is no rewind between the two calls: reading starts at the first byte although four bytes
  // were just written.
  std::shared_ptr<IJdfEncoderServer> decoded = Marshaller::Decode(stream, server);
  EXPECT_EQ(decoded, std::shared_ptr<IJdfEncoderServer>(object));
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(ServerMarshallerTest, ClientSideDecodeOfTheConnectReplyMakesTheServerProxy) {
  std::shared_ptr<IJdfEncoderServer> decoded = Marshaller::Decode(StreamOf(FromHex("03 00 00 00")), client);
  auto proxy = std::dynamic_pointer_cast<JdfEncoderServerProxy>(decoded);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ObjectId(), 3);
  EXPECT_EQ(proxy->ReferenceCount(), 1);
  EXPECT_EQ(EncodedHex(decoded, client), "03 00 00 00");
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(ServerMarshallerTest, DecodeThatLeadsToNoServerIsReportedAndConsumesTheId) {
  // Id 9 has no stub at all, while id 2 has a stub of the session class, so the first lookup fails
  // by absence and the second by type.
  server->AddStub(std::make_shared<JdfEncoderSessionStub>(std::make_shared<FakeSession>(), 2, server));
  for (const char* idHex : {"09 00 00 00", "02 00 00 00"}) {
    SCOPED_TRACE(idHex);
    capture.Clear();
    auto stream = StreamOf(FromHex(idHex));
    EXPECT_EQ(Marshaller::Decode(stream, server), nullptr);
    EXPECT_EQ(stream->Remaining(), 0u);
    const auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].text, "Failed to decode JdfEncoderServer");
    EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderServerMarshaller");
    EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderServerMarshaller::Decode");
  }
}

TEST_F(ServerMarshallerTest, ReferencesWithNoWireFormAreWrittenAsNoObject) {
  EXPECT_EQ(EncodedHex(nullptr, server), "FF FF FF FF");
  EXPECT_EQ(EncodedHex(nullptr, client), "FF FF FF FF");
  EXPECT_EQ(EncodedHex(object, client), "FF FF FF FF");  // a client's own object
  // The connection now answers with a session stub under id 2. Writing 02 00 00 00 would hand the
  // peer a reference of the wrong class, so the id of no object is expected instead.
  server->OverrideGetOrCreateStub(
      std::make_shared<JdfEncoderSessionStub>(std::make_shared<FakeSession>(), 2, server));
  EXPECT_EQ(EncodedHex(object, server), "FF FF FF FF");
}

}  // namespace
