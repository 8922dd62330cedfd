#include "JdfEncoderSessionStub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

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

TEST_F(SessionStubTest, ReleaseHandsTheCountToTheRuntimeThroughItsOwnConnection) {
  stub->IncreaseReferenceCount();
  stub->IncreaseReferenceCount();
  StreamPtr request;
  StreamPtr reply = Receive("02 04 00 00 00 03 00 00 00", &request);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0u);
  EXPECT_THAT(Trail(*home), ElementsAre("DecreaseStubReferenceCount 3 JdfEncoderSession"));
  EXPECT_THAT(Trail(*caller), ElementsAre("Allocate 0", "Free"));
  EXPECT_EQ(caller->EventsOf(Event::Kind::Free)[0].stream, request.get());
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 0);  // the fake lowered the count by 3
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(SessionStubTest, AddRefIsReportedAndLeftUnanswered) {
  StreamPtr request;
  EXPECT_EQ(Receive("02 05 00 00 00 AA", &request), nullptr);

  const auto fatals = capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].text, kAddRefText);
  EXPECT_EQ(fatals[0].text, "ADD_REF should not occur!");
  EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderSessionStub");
  EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderSessionStub::Receive");
  EXPECT_EQ(fatals[0].component, "MERVALOX");
  EXPECT_EQ(fatals[0].messageNumber, 11504);
  EXPECT_THAT(Trail(*caller), IsEmpty());  // no Free, no reply
  EXPECT_EQ(request->Remaining(), 1u);
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 1);
  EXPECT_EQ(session->calls, 0);
}

TEST_F(SessionStubTest, MethodIdsOfOtherInterfacesAreReportedAndNothingBehindThemIsRead) {
  for (const char* methodId :
       {"00 00 00 00", "01 00 00 00", "02 00 00 00", "03 00 00 00", "07 00 00 00", "FF FF FF FF"}) {
    SCOPED_TRACE(methodId);
    capture.Clear();
    caller->ClearEvents();
    StreamPtr request;
    EXPECT_EQ(Receive(std::string("02 ") + methodId + " 61 62 63", &request), nullptr);
    EXPECT_THAT(FatalTexts(capture), ElementsAre("Unsupported method"));
    EXPECT_EQ(capture.Fatals()[0].function, JdfEncoderSessionStub::kReceiveFunction);
    EXPECT_EQ(request->Remaining(), 3u);
    EXPECT_THAT(Trail(*caller), IsEmpty());
  }
}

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
  std::vector<Bytes> damaged;
  for (std::size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.begin(), good.begin() + n);
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      damaged.push_back(good);
      damaged.back()[i] = value;
    }
  }
  int refused = 0;
  for (const Bytes& request : damaged) {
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

TEST_F(SessionStubTest, DecreaseReferenceCountReportsOnlyBelowZero) {
  EXPECT_EQ(stub->DecreaseReferenceCount(1), 0);
  EXPECT_THAT(capture.Records(), IsEmpty());

  EXPECT_EQ(stub->DecreaseReferenceCount(1), -1);
  const auto fatals = capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].text, "Negative reference count");
  EXPECT_EQ(fatals[0].sourceFile, "src\\JdfEncoderSessionStub");
  EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::JdfEncoderSessionStub::DecreaseReferenceCount");

  stub->IncreaseReferenceCount();
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 0);
  EXPECT_EQ(capture.Fatals().size(), 1u);
}

// A count from outside can be anything; the count wraps rather than overflowing.
TEST_F(SessionStubTest, ExtremeCountsWrapWithoutOverflow) {
  EXPECT_EQ(stub->DecreaseReferenceCount(std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min() + 1);
  EXPECT_EQ(stub->DecreaseReferenceCount(-2), std::numeric_limits<std::int32_t>::min() + 3);
  EXPECT_EQ(FatalTexts(capture), std::vector<std::string>(2, kNegativeReferenceCountText));
}

TEST_F(SessionStubTest, AnswersWhatItServes) {
  EXPECT_EQ(stub->GetStubId(), 3);
  EXPECT_EQ(stub->GetObject(), static_cast<void*>(static_cast<IJdfEncoderSession*>(session.get())));
  EXPECT_EQ(stub->GetImplementation(), session);
  EXPECT_TRUE(stub->QueryFlag());
}

TEST_F(SessionStubTest, KeepsItsSessionAliveForItsOwnLife) {
  std::weak_ptr<FakeSession> watched = session;
  session.reset();
  EXPECT_FALSE(watched.expired());
  stub.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
