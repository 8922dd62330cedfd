// A channel over a real pipe within one process: reads and writes by deadline, a read or write
// cancelled by its deadline or by a shutdown, and what the other end sees.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "PipeChannel.h"
#include "TestPipes.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::kBound;
using mervalox::testing::ReadExactly;
using mervalox::testing::TestPipeName;
using mervalox::testing::WriteText;
using quorl::ipc::Failure;
using quorl::ipc::stream::Channel;
using quorl::ipc::stream::Clock;
using quorl::ipc::stream::ConstBuffer;
using quorl::ipc::stream::Deadline;
using quorl::ipc::stream::IoResult;
using quorl::ipc::stream::IoStatus;
using quorl::ipc::stream::Listener;

// Larger than what a pipe holds (twice its 64 KiB buffers) and than one write's piece.
constexpr std::size_t kMoreThanThePipeHolds = 3 * 1024 * 1024 + 5;

std::string Pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 61);
  return text;
}

class PipeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", TestPipeName("channel").c_str());
    Failure failure;
    listener_ = Listener::Open("TEST", failure);
    ASSERT_TRUE(listener_) << failure.reason;
    const mervalox::testing::ChannelPair pair = mervalox::testing::Connect(*listener_, "TEST", failure);
    ASSERT_TRUE(pair.client) << failure.reason;
    ASSERT_TRUE(pair.server);
    client_ = pair.client;
    server_ = pair.server;
  }

  void TearDown() override {
    server_.reset();
    client_.reset();
    listener_.reset();
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", nullptr);
  }

  std::unique_ptr<Listener> listener_;
  std::shared_ptr<Channel> client_;
  std::shared_ptr<Channel> server_;
};

struct Gathered {
  const char* name;
  std::vector<std::size_t> sizes;
};

TEST_F(PipeChannelTest, GatheredPartsArriveWholeAndInOrder) {
  const std::vector<Gathered> cases = {
      {"one small part", {100}},
      {"a header and a small payload, joined", {16, 1500}},
      {"empty parts among others", {0, 16, 0, 7, 0}},
      {"parts that fill the join exactly", {16, quorl::ipc::named_pipe::kJoinBytes - 16}},
      {"a header and a payload larger than the pipe holds, in turn", {16, kMoreThanThePipeHolds}},
      {"one part larger than the pipe holds", {kMoreThanThePipeHolds}},
  };
  char seed = 'a';
  for (const Gathered& gathered : cases) {
    std::vector<std::string> texts;
    std::vector<ConstBuffer> parts;
    std::string whole;
    for (std::size_t size : gathered.sizes) {
      texts.push_back(Pattern(size, seed++));
      whole += texts.back();
    }
    for (const std::string& text : texts) parts.push_back({text.data(), text.size()});
    // The reader runs meanwhile: a write larger than the pipe holds waits for it.
    auto read = std::async(std::launch::async, [&] { return ReadExactly(*server_, whole.size()); });
    const IoResult written = client_->WriteAll(parts, Clock::now() + kBound);
    EXPECT_EQ(written.status, IoStatus::kDone) << gathered.name << ": " << written.error;
    EXPECT_EQ(written.bytes, whole.size()) << gathered.name;
    EXPECT_TRUE(read.get() == whole) << gathered.name;
  }
}

// A refusal is written with no time to wait, and bytes already there are read so too.
TEST_F(PipeChannelTest, WhatThePipeCanDoAtOnceIsDoneWhateverTheDeadline) {
  const std::string refusal(200, 'r');
  const IoResult written = WriteText(*server_, refusal, Clock::now());
  EXPECT_EQ(written.status, IoStatus::kDone);
  EXPECT_EQ(written.bytes, refusal.size());
  ASSERT_EQ(ReadExactly(*client_, 1), "r");  // the rest is in the pipe now
  std::string rest(refusal.size(), '\0');
  const IoResult read = client_->ReadSome(rest.data(), rest.size(), Clock::now() - 1s);
  EXPECT_EQ(read.status, IoStatus::kDone);
  EXPECT_EQ(read.bytes, refusal.size() - 1);
}

// The read cancelled at its deadline must not take bytes that come after it. It runs on a thread
// that then ends: under Wine a read still pending when its thread ends completes empty and its
// bytes are lost.
TEST_F(PipeChannelTest, AReadPastItsDeadlineIsCancelledAndTheChannelGoesOn) {
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    IoResult timedOut;
    std::thread reader([&] {
      char byte = 0;
      timedOut = server_->ReadSome(&byte, 1, started + 100ms);
    });
    reader.join();
    EXPECT_EQ(timedOut.status, IoStatus::kTimedOut);
    EXPECT_EQ(timedOut.bytes, 0u);
    EXPECT_GE(Clock::now() - started, 100ms);

    const std::string after = "after " + std::to_string(round);
    ASSERT_EQ(WriteText(*client_, after).status, IoStatus::kDone);
    EXPECT_EQ(ReadExactly(*server_, after.size()), after);
  }
}

TEST_F(PipeChannelTest, AWriteThePeerDoesNotTakeEndsByItsDeadlineAndSaysWhatWentOut) {
  const std::string large = Pattern(kMoreThanThePipeHolds, 'A');
  const auto started = Clock::now();
  const IoResult written = WriteText(*client_, large, started + 200ms);
  EXPECT_EQ(written.status, IoStatus::kTimedOut);
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(written.bytes, large.size());
  // Exactly the bytes it counted reached the other end, and nothing after them.
  EXPECT_TRUE(ReadExactly(*server_, written.bytes) == large.substr(0, written.bytes));
  char byte = 0;
  EXPECT_EQ(server_->ReadSome(&byte, 1, Clock::now() + 100ms).status, IoStatus::kTimedOut);
}

TEST_F(PipeChannelTest, ShutdownFromAnotherThreadWakesABlockedReadAndTheOtherEndSeesItClosed) {
  auto read = std::async(std::launch::async, [&] {
    char byte = 0;
    return server_->ReadSome(&byte, 1, Deadline::max());
  });
  server_->Shutdown();
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready) << "the read was not woken";
  EXPECT_EQ(read.get().status, IoStatus::kClosed);

  char byte = 0;
  EXPECT_EQ(server_->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
  EXPECT_EQ(WriteText(*server_, "late").status, IoStatus::kClosed);
  std::string peer;
  EXPECT_TRUE(server_->CheckPeer(quorl::ipc::stream::Side::kServer, peer).has_value());
  server_->Shutdown();  // again: nothing happens

  EXPECT_EQ(client_->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
  EXPECT_EQ(WriteText(*client_, "to nobody").status, IoStatus::kClosed);
}

TEST_F(PipeChannelTest, ShutdownFromAnotherThreadWakesABlockedWrite) {
  const std::string large = Pattern(kMoreThanThePipeHolds, 'B');
  auto written = std::async(std::launch::async, [&] { return WriteText(*client_, large, Deadline::max()); });
  // The write is blocked once the pipe is full: the reader sees the bytes that filled it.
  ASSERT_GT(ReadExactly(*server_, 1000).size(), 0u);
  client_->Shutdown();
  ASSERT_EQ(written.wait_for(kBound), std::future_status::ready) << "the write was not woken";
  const IoResult result = written.get();
  EXPECT_EQ(result.status, IoStatus::kClosed);
  EXPECT_LT(result.bytes, large.size());
}

// A refusal is written and the channel shut down at once: the bytes still reach the other end.
TEST_F(PipeChannelTest, BytesWrittenBeforeShutdownReachTheOtherEnd) {
  ASSERT_EQ(WriteText(*server_, "goodbye").status, IoStatus::kDone);
  server_->Shutdown();
  EXPECT_EQ(ReadExactly(*client_, 7), "goodbye");
  char byte = 0;
  EXPECT_EQ(client_->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
}

// One thread waits to read while another writes on the same channel: each has its own event.
TEST_F(PipeChannelTest, AReadAndAWriteAtOnceOnOneChannelKeepApart) {
  auto read = std::async(std::launch::async, [&] { return ReadExactly(*server_, 4); });
  const std::string large = Pattern(kMoreThanThePipeHolds, 'C');
  auto echoed = std::async(std::launch::async, [&] { return ReadExactly(*client_, large.size()); });
  ASSERT_EQ(WriteText(*server_, large).status, IoStatus::kDone);
  EXPECT_TRUE(echoed.get() == large);
  ASSERT_EQ(WriteText(*client_, "back").status, IoStatus::kDone);
  EXPECT_EQ(read.get(), "back");
}

}  // namespace
