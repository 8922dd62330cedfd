#include "JdfEncoderSessionProxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "quorl/ipc/RuntimeError.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A session proxy for object id 7 on a client connection that numbers the module 2.
struct SessionProxyTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(false, 2);
  std::shared_ptr<JdfEncoderSessionProxy> proxy = std::make_shared<JdfEncoderSessionProxy>(7, connection);
  RecordCapture capture;

  void SetUp() override { connection->ClearEvents(); }
};

TEST_F(SessionProxyTest, EncodeTicketSendsOneRequestOfExactSize) {
  const Bytes ticket = TicketBytes(SampleTicket());
  struct Case {
    std::string input;
    const char* textHex;
  };
  for (const Case& c : {Case{"", "00 00 00 00"}, Case{"abc", "03 00 00 00 61 62 63"}}) {
    SCOPED_TRACE(c.input);
    connection->ClearEvents();
    connection->ScriptReply(FromHex("01 00 00 00 00"));
    std::string output;
    EXPECT_TRUE(proxy->encodeTicket(c.input, SampleTicket(), output));

    const auto sends = connection->EventsOf(Event::Kind::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(ToHex(sends[0].bytes),
              ToHex(Concat({FromHex("07 00 00 00 02 06 00 00 00"), FromHex(c.textHex), ticket})));
    const auto size = static_cast<std::int32_t>(13 + c.input.size() + ticket.size());
    EXPECT_THAT(Trail(*connection), ElementsAre("Allocate " + std::to_string(size), "Send", "Free"));
    // The reply is freed, never the request.
    EXPECT_NE(connection->EventsOf(Event::Kind::Free)[0].stream, sends[0].stream);
  }
}

TEST_F(SessionProxyTest, OutputIsReplacedByTheReplysText) {
  struct Case {
    const char* replyHex;
    bool result;
    std::string output;
  };
  for (const Case& c : {Case{"01 03 00 00 00 61 62 63", true, "abc"}, Case{"00 00 00 00 00", false, ""},
                        Case{"02 01 00 00 00 00", true, std::string(1, '\0')}}) {
    SCOPED_TRACE(c.replyHex);
    connection->ScriptReply(FromHex(c.replyHex));
    std::string output = "left over from before";
    EXPECT_EQ(proxy->encodeTicket("in", TicketSettings{}, output), c.result);
    EXPECT_EQ(output, c.output);
  }
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(SessionProxyTest, LostConnectionIsReportedAndLeavesTheOutputEmpty) {
  connection->ScriptLostReply();
  std::string output = "left over from before";
  EXPECT_FALSE(proxy->encodeTicket("in", TicketSettings{}, output));
  EXPECT_EQ(output, "");

  const auto fatals = capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(
      fatals[0].text,
      "The connection was lost unexpectedly during method call but 'JdfEncoderSession.encodeTicket' has a "
      "return value or out params!");
  EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderSessionProxy");
  EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderSessionProxy::encodeTicket");
  EXPECT_EQ(fatals[0].component, "MERVALOX");
  EXPECT_EQ(fatals[0].messageNumber, 11504);
  EXPECT_THAT(Trail(*connection), ::testing::Not(::testing::Contains("Free")));
}

TEST_F(SessionProxyTest, ShortReplyThrowsAndLeavesTheOutputAlone) {
  for (const char* replyHex : {"", "01", "01 05 00 00 00 61"}) {
    SCOPED_TRACE(replyHex);
    connection->ScriptReply(FromHex(replyHex));
    std::string output = "kept";
    EXPECT_THROW(proxy->encodeTicket("in", TicketSettings{}, output), quorl::ipc::RuntimeError);
    EXPECT_EQ(output, "kept");
  }
}

// A damaged reply is decoded or refused with the stream's error; nothing reads outside it.
TEST_F(SessionProxyTest, DamagedRepliesAreDecodedOrRefusedCleanly) {
  const Bytes good = FromHex("01 03 00 00 00 61 62 63");
  for (const Bytes& reply : EdgeByteCopies(good)) {
    connection->ScriptReply(reply);
    std::string output;
    try {
      proxy->encodeTicket("in", TicketSettings{}, output);
      EXPECT_LE(output.size(), 3u);
    } catch (const quorl::ipc::RuntimeError&) {
    }
  }
}

TEST_F(SessionProxyTest, DestructionReleasesEveryReferenceInOneRequest) {
  struct Case {
    int addedReferences;
    const char* releaseHex;
  };
  for (const Case& c : {Case{0, "07 00 00 00 02 04 00 00 00 01 00 00 00"},
                        Case{2, "07 00 00 00 02 04 00 00 00 03 00 00 00"}}) {
    SCOPED_TRACE(c.addedReferences);
    auto released = std::make_shared<JdfEncoderSessionProxy>(7, connection);
    for (int i = 0; i < c.addedReferences; ++i) released->AddReference();
    EXPECT_EQ(released->ReferenceCount(), 1 + c.addedReferences);
    connection->ClearEvents();
    connection->ScriptLostReply();  // a lost connection is no fault here
    released.reset();

    const auto sends = connection->EventsOf(Event::Kind::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(ToHex(sends[0].bytes), c.releaseHex);
    EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 13", "Send", "Free", "RemoveProxy 7"));
  }
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(SessionProxyTest, DestructorSurvivesAThrowingSend) {
  connection->ThrowOnSend(true);
  EXPECT_NO_THROW(proxy.reset());
  EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 13", "Send"));
}

TEST_F(SessionProxyTest, AsksForTheModuleIdOnceAndCarriesItInEveryRequest) {
  auto other = std::make_shared<RecordingConnection>(false, 9);
  auto carrying = std::make_shared<JdfEncoderSessionProxy>(5, other);
  for (int i = 0; i < 3; ++i) {
    other->ScriptReply(FromHex("01 00 00 00 00"));
    std::string output;
    carrying->encodeTicket("", TicketSettings{}, output);
  }
  carrying.reset();
  EXPECT_EQ(other->EventsOf(Event::Kind::GetModuleId).size(), 1u);
  EXPECT_EQ(other->EventsOf(Event::Kind::GetModuleId)[0].name, "mervalox");
  const auto sends = other->EventsOf(Event::Kind::Send);
  ASSERT_EQ(sends.size(), 4u);
  for (const Event& send : sends) EXPECT_EQ(send.bytes.at(4), 9);
}

TEST_F(SessionProxyTest, ExposesItsConnectionAndId) {
  EXPECT_EQ(proxy->GetConnectionHandler(), connection);
  EXPECT_EQ(proxy->ObjectId(), 7);
  EXPECT_EQ(proxy->ReferenceCount(), 1);
}

}  // namespace
