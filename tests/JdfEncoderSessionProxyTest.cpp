/*
 * Covers the client side of encodeTicket, where the proxy packs an input text and ticket settings
 * into one request and unpacks a reply made of a flag byte, a four-byte text length and the text.
 * Each test scripts the connection's answer before making the call. The caller's output string
 * depends on the outcome: a complete reply replaces it, a lost connection empties it, and a reply
 * that is too short throws and leaves it as it was.
 */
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

  // Drops the events recorded while the proxy was being made, so that trails start with the tested
  // call.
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
    // The fixed 13 bytes are the object id (4), module id (1), method id (4) and text length (4).
    // With "abc" the request is therefore 16 bytes plus the encoded ticket.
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
  // The last case shows two rules: a flag byte of 2 counts as true, and a text of one zero byte
  // arrives as a one-character string rather than an empty one.
  for (const Case& c : {Case{"01 03 00 00 00 61 62 63", true, "abc"}, Case{"00 00 00 00 00", false, ""},
                        Case{"02 01 00 00 00 00", true, std::string(1, '\0')}}) {
    SCOPED_TRACE(c.replyHex);
    connection->ScriptReply(FromHex(c.replyHex));
    // Starting from old text shows that the reply replaces the output and is not appended to it.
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
  // No reply arrived, so there is no reply stream to give back.
  EXPECT_THAT(Trail(*connection), ::testing::Not(::testing::Contains("Free")));
}

TEST_F(SessionProxyTest, ShortReplyThrowsAndLeavesTheOutputAlone) {
  // The replies lack, in turn, the flag, the text length, and four of the five text bytes
  // announced.
  for (const char* replyHex : {"", "01", "01 05 00 00 00 61"}) {
    SCOPED_TRACE(replyHex);
    connection->ScriptReply(FromHex(replyHex));
    std::string output = "kept";
    EXPECT_THROW(proxy->encodeTicket("in", TicketSettings{}, output), quorl::ipc::RuntimeError);
    // The old value survives even when the flag was readable, so the output may only be changed
    // once the whole text has been read.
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
      // Flag and length take five of the eight bytes, leaving three for text. A longer output
      // would have to come from outside the reply.
      EXPECT_LE(output.size(), 3u);
    } catch (const quorl::ipc::RuntimeError&) {
    }
  }
}

}  // namespace
