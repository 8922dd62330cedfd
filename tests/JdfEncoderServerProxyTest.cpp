/*
 * Drives registerEncoderClient on a client-side proxy against a scripted connection. The call
 * allocates a request, sends it, decodes the reply's four-byte id into a session proxy and then
 * frees the reply. The recorded trail pins that order, including how far the call gets when the
 * reply names no session or never arrives.
 */
#include "JdfEncoderServerProxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "JdfEncoderSessionProxy.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A server proxy for object id 7 on a client connection that numbers the module 2.
struct ServerProxyTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(false, 2);
  std::shared_ptr<JdfEncoderServerProxy> proxy = std::make_shared<JdfEncoderServerProxy>(7, connection);
  RecordCapture capture;

  // Making a proxy asks the connection for the module id, and that is recorded. Clearing here
  // leaves only what the tested call itself does.
  void SetUp() override { connection->ClearEvents(); }
};

TEST_F(ServerProxyTest, RegisterEncoderClientSendsTheNameAndYieldsTheSessionProxy) {
  struct Case {
    std::string name;
    const char* requestHex;
  };
  // The request is the object id (4 bytes), module id (1), method id 3 (4), name length (4) and
  // the name. That is 13 bytes for an empty name and 16 for "abc", which are the sizes the trail
  // expects to be allocated.
  for (const Case& c : {Case{"", "07 00 00 00 02 03 00 00 00 00 00 00 00"},
                        Case{"abc", "07 00 00 00 02 03 00 00 00 03 00 00 00 61 62 63"}}) {
    SCOPED_TRACE(c.name);
    connection->ClearEvents();
    connection->ScriptReply(FromHex("05 00 00 00"));
    std::shared_ptr<IJdfEncoderSession> session = proxy->registerEncoderClient(c.name);

    auto sessionProxy = std::dynamic_pointer_cast<JdfEncoderSessionProxy>(session);
    ASSERT_NE(sessionProxy, nullptr);
    EXPECT_EQ(sessionProxy->ObjectId(), 5);
    EXPECT_EQ(sessionProxy->ReferenceCount(), 1);
    EXPECT_EQ(sessionProxy->GetConnectionHandler(), connection);
    const auto sends = connection->EventsOf(Event::Kind::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(ToHex(sends[0].bytes), c.requestHex);
    EXPECT_THAT(Trail(*connection), ElementsAre("Allocate " + std::to_string(13 + c.name.size()), "Send",
                                                "GetOrCreateProxy 5", "GetModuleId mervalox", "Free"));
    // Both pointers must be gone before the next round, which expects a new proxy for id 5: one
    // still alive would be found again, with a count of 2 and no second GetModuleId.
    session.reset();
    sessionProxy.reset();
  }
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(ServerProxyTest, ReplyNamingNoSessionYieldsAnEmptyPointer) {
  connection->ScriptReply(FromHex("FF FF FF FF"));
  EXPECT_EQ(proxy->registerEncoderClient("abc"), nullptr);
  EXPECT_THAT(FatalTexts(capture), ElementsAre("Failed to decode JdfEncoderSession"));
  // The id -1 is still passed to the connection, but no GetModuleId follows because no proxy gets
  // made. The reply is freed on this path too.
  EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 16", "Send", "GetOrCreateProxy -1", "Free"));
}

TEST_F(ServerProxyTest, LostConnectionIsReportedAndYieldsAnEmptyPointer) {
  connection->ScriptLostReply();
  EXPECT_EQ(proxy->registerEncoderClient("abc"), nullptr);
  const auto fatals = capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(
      fatals[0].text,
      "The connection was lost unexpectedly during method call but 'JdfEncoderServer.registerEncoderClient' "
      "has a return value or out params!");
  EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderServerProxy");
  EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderServerProxy::registerEncoderClient");
  // With no reply there is nothing to decode or free, so the trail ends at the send.
  EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 16", "Send"));
}

}  // namespace
