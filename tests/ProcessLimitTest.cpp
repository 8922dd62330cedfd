// What one client process may make a service hold: its channels are counted against it, a
// connection's channels all come from the process that opened it, and every other process is
// served as before; refusals are recorded at a bounded rate.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "EchoProcessFixture.h"
#include "Eventually.h"
#include "RawPeer.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;

using ProcessLimitTest = EchoProcessTest;

std::string Answer(RawClient& client, std::int32_t objectId, char command, const std::string& body = {}) {
  const std::optional<RawFrame> frame = client.Call(Bytes(echo::Request(objectId, command, body)));
  return frame ? std::string(frame->payload.begin(), frame->payload.end()) : "<no answer>";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(ProcessLimitTest, AProcessAtItsLimitIsToldWhyAndEveryOtherProcessIsServed) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string held;      // the line's start the greedy process says
    std::string reasonOf;  // what its refusal names
  };
  const std::vector<Case> cases = {
      {"fresh connections", {"--channels", "40"}, "held 12 refused ", "MERVALOX_MAX_CHANNELS_PER_PROCESS"},
      {"channels joined to its connection",
       {"--channels", "40", "--join", "own"},
       "held 12 refused ",
       "MERVALOX_MAX_CHANNELS_PER_PROCESS"},
      {"sockets that never say hello",
       {"--channels", "100", "--no-hello"},
       "held 12 refused ",
       "MERVALOX_MAX_CHANNELS_PER_PROCESS"},
  };
  // Few enough that the sockets without a hello meet the channel limit first; the limit on those
  // alone is its own case below.
  auto server = StartServer({}, {"MERVALOX_MAX_CHANNELS_PER_PROCESS=12"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--socket", SocketPath()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess greedy(MERVALOX_RAW_PEER_CLIENT, arguments);
    const std::optional<std::string> said = greedy.LineStartingWith("held ", 30s * kSlowdown);
    ASSERT_TRUE(said.has_value()) << "the greedy process said nothing";
    EXPECT_EQ(said->rfind(c.held, 0), 0u) << *said;
    EXPECT_NE(said->find(c.reasonOf), std::string::npos) << *said;

    // This process is another: it connects, opens a session's worth of calls, and is answered.
    RemakeTransport();
    auto connection = Connect();
    ASSERT_NE(connection, nullptr) << "a bystander process was refused beside a greedy one";
    EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "bystander"), true)), "bystander");
    greedy.CloseInput();
    EXPECT_EQ(greedy.WaitExit(10s).value_or(-1), 0);
  }
}

TEST_F(ProcessLimitTest, SocketsThatNeverSayHelloMeetALimitOfTheirOwn) {
  auto server = StartServer();
  ChildProcess silent(MERVALOX_RAW_PEER_CLIENT,
                      {"--socket", SocketPath(), "--channels", "100", "--no-hello"});
  const std::optional<std::string> said = silent.LineStartingWith("held ", 30s * kSlowdown);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("held 32 refused ", 0), 0u) << *said;
  EXPECT_NE(said->find("hello"), std::string::npos) << *said;
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "bystander"), true)), "bystander");
  silent.CloseInput();
  EXPECT_EQ(silent.WaitExit(10s).value_or(-1), 0);
}

TEST_F(ProcessLimitTest, ATokenPresentedFromAnotherProcessIsRefusedAndTheVictimIsUntouched) {
  auto server = StartServer();
  RawClient victim(SocketPath(), "MERVALOX", kEchoModules);
  ASSERT_TRUE(victim.Greeted()) << victim.Refusal();
  const std::optional<RawFrame> made = victim.Call(Bytes(echo::Request(0, echo::kMakeObject)));
  ASSERT_TRUE(made.has_value());
  const std::int32_t objectId = IdAtFront(made->payload);

  ChildProcess thief(MERVALOX_RAW_PEER_CLIENT,
                     {"--socket", SocketPath(), "--join", std::to_string(victim.Token())});
  const std::optional<std::string> said = thief.LineStartingWith("held ", 30s * kSlowdown);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("held 0 refused ", 0), 0u) << *said;
  EXPECT_NE(said->find("another process"), std::string::npos) << *said;
  thief.CloseInput();
  EXPECT_EQ(thief.WaitExit(10s).value_or(-1), 0);

  // The victim's connection and its objects are as they were.
  EXPECT_EQ(Answer(victim, objectId, echo::kEcho, "still mine"), "still mine");
  RawClient joined(SocketPath(), "MERVALOX", kEchoModules, victim.Token());
  EXPECT_TRUE(joined.Greeted()) << "the victim's own process could not join its connection: "
                                << joined.Refusal();
}

TEST_F(ProcessLimitTest, AChannelOtherThanTheFirstClosedBetweenFramesEndsAlone) {
  auto server = StartServer();
  RawClient first(SocketPath(), "MERVALOX", kEchoModules);
  ASSERT_TRUE(first.Greeted()) << first.Refusal();
  const std::optional<RawFrame> made = first.Call(Bytes(echo::Request(0, echo::kMakeObject)));
  ASSERT_TRUE(made.has_value());
  const std::int32_t objectId = IdAtFront(made->payload);
  {
    RawClient extra(SocketPath(), "MERVALOX", kEchoModules, first.Token());
    ASSERT_TRUE(extra.Greeted()) << extra.Refusal();
    EXPECT_EQ(Answer(extra, objectId, echo::kEcho, "through the extra"), "through the extra");
  }
  // The extra channel is gone; the connection, its token and its objects stay.
  EXPECT_EQ(Answer(first, objectId, echo::kEcho, "after the extra"), "after the extra");
  EXPECT_EQ(Answer(first, 0, echo::kCount), "1");
  RawClient again(SocketPath(), "MERVALOX", kEchoModules, first.Token());
  EXPECT_TRUE(again.Greeted()) << again.Refusal();
}

TEST_F(ProcessLimitTest, RefusalsAPeerCausesAtWillAreRecordedAtABoundedRate) {
  auto server = StartServer();
  constexpr int kForgeries = 200;
  std::mt19937_64 random{std::random_device{}()};
  const auto started = Clock::now();
  for (int i = 0; i < kForgeries; ++i) {
    RawClient forger(SocketPath(), "MERVALOX", kEchoModules, random() | 1);
    ASSERT_FALSE(forger.Greeted());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + 1;
  const std::string log = ReadFile(ServerLog());
  const std::size_t recorded = Count(log, "refused a client");
  EXPECT_GE(recorded, 1u) << log;
  // Ten a second, with a second's slack either side of the span.
  EXPECT_LE(recorded, static_cast<std::size_t>(10 * (seconds + 1)))
      << recorded << " refusal records in " << seconds << " s";
  auto connection = Connect();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "served"), true)), "served");
}

}  // namespace
}  // namespace mervalox::testing
