#include "JdfEncoderSessionStub.h"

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

// A session stub under object id 3, made for `session` on `home` (its own connection); the
// requests arrive through `caller`, another handler, so a test sees which one a stub uses.
struct SessionStubTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> home = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<RecordingConnection> caller = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<JdfEncoderSessionStub> stub = std::make_shared<JdfEncoderSessionStub>(session, 3, home);
  RecordCapture capture;

  // `hex` is the request behind its object id: module id, method id, body.
  StreamPtr Receive(const std::string& hex, StreamPtr* request = nullptr) {
    StreamPtr stream = StreamOf(FromHex(hex));
    if (request != nullptr) *request = stream;
    return stub->Receive(stream, caller);
  }
};

// encodeTicket: the reply holds the implementation's flag and output, at their exact size.
TEST_F(SessionStubTest, EncodeTicketRepliesWithTheImplementationsFlagAndOutput) {
  struct Case {
    const char* name;
    bool result;
    std::string output;
    const char* replyHex;
  };
  const Case cases[] = {
      {"refused, no output", false, "", "00 00 00 00 00"},
      {"encoded", true, "abc", "01 03 00 00 00 61 62 63"},
      {"output with a zero byte", true, std::string("a\0b", 3), "01 03 00 00 00 61 00 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seenInput, seenOutput = "unset";
    TicketSettings seenSettings;
    auto implementation = std::make_shared<FakeSession>(
        [&](const std::string& input, const TicketSettings& settings, std::string& output) {
          caller->Mark("implementation");
          seenInput = input;
          seenSettings = settings;
          seenOutput = output;
          output = c.output;
          return c.result;
        });
    auto encoder = std::make_shared<JdfEncoderSessionStub>(implementation, 3, home);
    caller->ClearEvents();

    const Bytes request =
        Concat({FromHex("02 06 00 00 00 03 00 00 00 78 79 7A"), TicketBytes(SampleTicket())});
    StreamPtr requestStream = StreamOf(request);
    StreamPtr reply = encoder->Receive(requestStream, caller);

    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ToHex(*reply), c.replyHex);
    EXPECT_EQ(reply->Size(), reply->Capacity());
    EXPECT_EQ(seenInput, "xyz");
    EXPECT_EQ(seenSettings, SampleTicket());
    EXPECT_EQ(seenOutput, "");  // the implementation starts from an empty output
    EXPECT_EQ(requestStream->Remaining(), 0u);
    // The request goes back before the implementation runs.
    EXPECT_THAT(Trail(*caller), ElementsAre("Free", "Mark implementation",
                                            "Allocate " + std::to_string(FromHex(c.replyHex).size())));
  }
  EXPECT_THAT(capture.Records(), IsEmpty());
}

// The stub keeps the buffers of one call's values for the next on the same thread: a later call
// sees only its own request, and a call nested in the implementation does not disturb the
// values of the call around it.
TEST_F(SessionStubTest, ValuesOfOneCallDoNotShowInTheNextOrInANestedOne) {
  auto requestOf = [](const std::string& input, const TicketSettings& settings) {
    const auto length = static_cast<std::uint32_t>(input.size());
    Bytes text{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0, 0};
    text.insert(text.end(), input.begin(), input.end());
    return StreamOf(Concat({FromHex("02 06 00 00 00"), text, TicketBytes(settings)}));
  };
  TicketSettings big = SampleTicket();
  big.jobName = std::string(300, 'n');
  big.pageRanges = "1-3,7";
  const TicketSettings small;
  const std::string bigInput(500, 'i');

  std::shared_ptr<JdfEncoderSessionStub> encoder;
  std::vector<std::string> seen;
  auto implementation = std::make_shared<FakeSession>([&](const std::string& input,
                                                          const TicketSettings& settings,
                                                          std::string& output) {
    EXPECT_EQ(output, "");
    if (input == "outer") {
      StreamPtr inner = encoder->Receive(requestOf(bigInput, big), caller);
      EXPECT_EQ(inner->Size(), 5 + bigInput.size());
      EXPECT_EQ(input, "outer");  // untouched by the nested call
      EXPECT_EQ(settings, small);
    }
    seen.push_back(input.substr(0, 5) + (settings == big ? " big" : settings == small ? " small" : " other"));
    output = input;
    return true;
  });
  encoder = std::make_shared<JdfEncoderSessionStub>(implementation, 3, home);

  for (const auto& [input, settings] :
       {std::pair{bigInput, big}, std::pair{std::string("ab"), small}, std::pair{std::string("outer"), small},
        std::pair{std::string(), small}}) {
    StreamPtr reply = encoder->Receive(requestOf(input, settings), caller);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Size(), 5 + input.size());
  }
  EXPECT_THAT(seen, ElementsAre("iiiii big", "ab small", "iiiii big", "outer small", " small"));
}

TEST_F(SessionStubTest, StubOfAnEmptySessionRefusesTheTicketWithoutCallingThrough) {
  auto empty = std::make_shared<JdfEncoderSessionStub>(nullptr, 4, home);
  StreamPtr reply = empty->Receive(
      StreamOf(Concat({FromHex("02 06 00 00 00 00 00 00 00"), TicketBytes(TicketSettings{})})), caller);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ToHex(*reply), "00 00 00 00 00");
  EXPECT_EQ(empty->GetObject(), nullptr);
  EXPECT_EQ(empty->GetImplementation(), nullptr);
}

// A malformed request throws out of Receive (the runtime records it); nothing is answered.
TEST_F(SessionStubTest, MalformedRequestsThrowAndGetNoReply) {
  const Bytes ticket = TicketBytes(SampleTicket());
  struct Case {
    const char* name;
    Bytes request;
    bool ticketFault;  // refused by the ticket codec rather than the stream
  };
  const Case cases[] = {
      {"no module id", {}, false},
      {"method id cut short", FromHex("02 06 00"), false},
      {"release without count", FromHex("02 04 00 00 00 03 00"), false},
      {"text longer than the request", FromHex("02 06 00 00 00 10 00 00 00 61"), false},
      {"negative text length", FromHex("02 06 00 00 00 FF FF FF FF"), false},
      {"no ticket", FromHex("02 06 00 00 00 00 00 00 00"), true},
      {"ticket cut short",
       Concat({FromHex("02 06 00 00 00 00 00 00 00"), Bytes(ticket.begin(), ticket.end() - 1)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller->ClearEvents();
    home->ClearEvents();
    if (c.ticketFault)
      EXPECT_THROW(stub->Receive(StreamOf(c.request), caller), quorl::iface::pallondra::TicketSettingsError);
    else
      EXPECT_THROW(stub->Receive(StreamOf(c.request), caller), quorl::ipc::RuntimeError);
    EXPECT_THAT(Trail(*caller), IsEmpty());
    EXPECT_THAT(Trail(*home), IsEmpty());
  }
  EXPECT_EQ(session->calls, 0);
}

// Every cut of a well-formed request, and every byte of it set to an edge value, is served or
// refused with the stream's or the ticket codec's error; nothing reads outside the request.
TEST_F(SessionStubTest, DamagedRequestsAreServedOrRefusedCleanly) {
  const Bytes good = Concat({FromHex("02 06 00 00 00 03 00 00 00 61 62 63"), TicketBytes(SampleTicket())});
  int refused = 0;
  for (const Bytes& request : DamagedCopies(good)) {
    try {
      stub->Receive(StreamOf(request), caller);
    } catch (const quorl::ipc::RuntimeError&) {
      ++refused;
    } catch (const quorl::iface::pallondra::TicketSettingsError&) {
      ++refused;
    }
  }
  EXPECT_GE(refused, static_cast<int>(good.size()));  // at least every cut
}

}  // namespace
