// A bounded soak: many client processes, each with several threads, every reply checked
// against its own request, and the server's count of served tickets against the clients'.
//
// MERVALOX_SOAK_CLIENTS (default 32), MERVALOX_SOAK_THREADS (4) and MERVALOX_SOAK_CALLS (calls
// per thread, default 5000; an eighth of it under sanitizers) size it.

#include <gtest/gtest.h>

#include <cstdio>

#include "ServiceProcessFixture.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;

using SoakTest = ServiceProcessTest;

TEST_F(SoakTest, EveryCallerGetsItsOwnRepliesAndNothingIsLostOrDuplicated) {
  const long clients = CountSetting("MERVALOX_SOAK_CLIENTS", 32);
  const long threads = CountSetting("MERVALOX_SOAK_THREADS", 4);
  const long calls = CountSetting("MERVALOX_SOAK_CALLS", 5000 / kSanitizerSlowdown);
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> observer = OpenSession();
  ASSERT_NE(observer, nullptr);
  const long sessionsBefore = LiveSessions(*observer);
  const long echoedBefore = EchoedCalls(*observer);
  ASSERT_GE(echoedBefore, 0);

  const Clock::time_point start = Clock::now();
  std::vector<std::unique_ptr<ChildProcess>> running;
  for (long i = 0; i < clients; ++i)
    running.push_back(StartClient({"--tag", "soak" + std::to_string(i), "--threads", std::to_string(threads),
                                   "--calls", std::to_string(calls)}));
  long made = 0, ok = 0, wrong = 0, lost = 0;
  for (auto& client : running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(110s - (Clock::now() - start));
    const std::string line = client->LineStartingWith("calls ", left).value_or("");
    long m = 0, o = 0, w = 0, l = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "calls %ld ok %ld wrong %ld lost %ld", &m, &o, &w, &l), 4)
        << "a client said '" << line << "'\n"
        << ReadFile(ClientLog());
    made += m, ok += o, wrong += w, lost += l;
    const std::optional<int> status = client->WaitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long served = EchoedCalls(*observer) - echoedBefore;
  std::printf(
      "soak: %ld clients x %ld threads x %ld calls: %ld made, %ld echoed correctly, %ld wrong, %ld lost; "
      "the server echoed %ld; %.1f s, %.0f calls/s\n",
      clients, threads, calls, made, ok, wrong, lost, served, seconds, made / seconds);
  RecordProperty("calls", std::to_string(made));
  EXPECT_EQ(made, clients * threads * calls);
  EXPECT_EQ(ok, made);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(served, made) << "the server served a different number of tickets than were asked for";
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*observer) == sessionsBefore; }))
      << "sessions outlived their clients";
  ExpectCleanStop(*server);
}

}  // namespace
}  // namespace mervalox::testing
