// The token a connection is named by: a further channel that presents it joins that connection,
// one that presents a token no live connection has is refused with the reason.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <thread>

#include "EchoProcessFixture.h"
#include "Eventually.h"
#include "RawPeer.h"
#include "quorl/diag/RecordCapture.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;

std::string Answer(RawClient& client, std::int32_t objectId, char command, const std::string& body = {}) {
  const std::optional<RawFrame> frame = client.Call(Bytes(echo::Request(objectId, command, body)));
  return frame ? std::string(frame->payload.begin(), frame->payload.end()) : "<no answer>";
}

using ConnectionTokenTest = EchoProcessTest;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(ConnectionTokenTest, AChannelJoinsByItsConnectionsTokenAndAForgedOrEndedTokenIsRefused) {
  auto server = StartServer();
  auto first = std::make_unique<RawClient>(SocketPath(), "MERVALOX", kEchoModules);
  ASSERT_TRUE(first->Greeted()) << first->Refusal();
  const std::uint64_t token = first->Token();
  ASSERT_NE(token, 0u) << "the server's accepting hello named no connection";

  // An object made through one channel is reached through the other: one stub table.
  const std::optional<RawFrame> made = first->Call(Bytes(echo::Request(0, echo::kMakeObject)));
  ASSERT_TRUE(made.has_value());
  const std::int32_t objectId = IdAtFront(made->payload);
  auto joined = std::make_unique<RawClient>(SocketPath(), "MERVALOX", kEchoModules, token);
  EXPECT_TRUE(joined->Greeted()) << "a channel presenting its connection's token was refused: "
                                 << joined->Refusal();
  EXPECT_EQ(Answer(*joined, objectId, echo::kEcho, "through the other channel"), "through the other channel");

  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t forged = random();
  while (forged == 0 || forged == token) forged = random();
  {
    RawClient forger(SocketPath(), "MERVALOX", kEchoModules, forged);
    EXPECT_FALSE(forger.Greeted()) << "a forged token joined a connection";
    EXPECT_FALSE(forger.Refusal().empty()) << "the refusal of a forged token gave no reason";
  }

  // Once its channels are gone the connection has ended, and its token names nothing.
  first.reset();
  joined.reset();
  std::string reason;
  EXPECT_TRUE(Eventually(
      [&] {
        RawClient stale(SocketPath(), "MERVALOX", kEchoModules, token);
        reason = stale.Refusal();
        return !stale.Greeted() && !reason.empty();
      },
      10s * kSlowdown))
      << "the token of an ended connection was taken";
  std::printf("a stale token is refused: %s\n", reason.c_str());

  // The refusals cost the service nothing: a new connection is served.
  RawClient fresh(SocketPath(), "MERVALOX", kEchoModules);
  ASSERT_TRUE(fresh.Greeted()) << fresh.Refusal();
  EXPECT_EQ(Answer(fresh, 0, echo::kEcho, "still served"), "still served");
  EXPECT_TRUE(Eventually([&] { return ReadFile(ServerLog()).find("refused") != std::string::npos; }))
      << ReadFile(ServerLog());
  server->CloseInput();
  EXPECT_EQ(server->WaitExit(20s).value_or(-1), 0) << ReadFile(ServerLog());
}

// At trace level 2 a connection's life is told once on each side: opened, each further channel,
// closed and why.
TEST_F(ConnectionTokenTest, AConnectionsChannelsAndItsCloseAreTracedOnceOnEachSide) {
  auto server = StartServer({}, {"MERVALOX_TRACE_LEVEL=2"});
  setenv("MERVALOX_CHANNELS_PER_CONNECTION", "2", 1);
  RemakeTransport();
  const auto count = [](const std::vector<quorl::diag::Record>& records, const std::string& what) {
    int found = 0;
    for (const auto& record : records)
      if (record.kind == quorl::diag::RecordKind::Trace && record.text.find(what) != std::string::npos)
        ++found;
    return found;
  };
  quorl::diag::RecordCapture capture;
  quorl::diag::SetTraceLevel(2);
  {
    auto connection = Connect();
    ASSERT_NE(connection, nullptr);
    // Two calls at once, one held long enough for the other to need a second channel.
    auto held = std::async(std::launch::async, [&] {
      return echo::Text(connection->Send(echo::Request(0, echo::kSleep, "300"), true));
    });
    std::this_thread::sleep_for(50ms);  // lets the held call take the first channel; not a wait for a result
    EXPECT_EQ(echo::Text(connection->Send(echo::Request(0, echo::kEcho, "beside"), true)), "beside");
    held.get();
  }
  quorl::diag::SetTraceLevel(0);
  const std::vector<quorl::diag::Record> records = capture.Records();
  EXPECT_EQ(count(records, "connected to service MERVALOX"), 1);
  EXPECT_EQ(count(records, "opened channel 2 of its connection"), 1);
  EXPECT_EQ(count(records, "closed its connection to service MERVALOX (2 channels)"), 1);
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = ReadFile(ServerLog());
    return log.find("closed the connection of pid") != std::string::npos;
  })) << log;
  EXPECT_EQ(Count(log, "opened a connection for pid"), 1u) << log;
  EXPECT_EQ(Count(log, "joined a channel of pid"), 1u) << log;
  EXPECT_EQ(Count(log, "closed the connection of pid"), 1u) << log;
  EXPECT_NE(log.find("(its client closed it)"), std::string::npos) << log;
}

}  // namespace
}  // namespace mervalox::testing
