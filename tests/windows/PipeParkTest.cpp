// The park over real pipes within one process: what wakes a parked channel, many channels on its
// one thread, a woken channel's reads and writes kept off the port, and bytes that race an idle
// read's deadline.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "PipePark.h"
#include "TestPipes.h"
#include "WindowsProcess.h"

namespace {

using namespace std::chrono_literals;
using mervalox::testing::ChannelPair;
using mervalox::testing::kBound;
using mervalox::testing::ReadExactly;
using mervalox::testing::TestPipeName;
using mervalox::testing::ThreadsOf;
using mervalox::testing::WriteText;
using quorl::ipc::Failure;
using quorl::ipc::named_pipe::PipePark;
using quorl::ipc::stream::Channel;
using quorl::ipc::stream::Clock;
using quorl::ipc::stream::ConstBuffer;
using quorl::ipc::stream::Deadline;
using quorl::ipc::stream::IoResult;
using quorl::ipc::stream::IoStatus;
using quorl::ipc::stream::Listener;
using quorl::ipc::stream::Park;
using quorl::ipc::stream::Side;
using Event = Park::Event;

// Long enough that a zero-byte read that did not wait for bytes would have woken its channel.
constexpr auto kNoWake = 200ms;

// The wakes of the channels of one test, by the number each was parked with.
class Wakes {
 public:
  struct Woken {
    int channel;
    Event event;
    DWORD thread;
  };

  Park::Wake Of(int channel) {
    return [this, channel](Event event) {
      std::lock_guard lock(mutex_);
      woken_.push_back({channel, event, GetCurrentThreadId()});
      changed_.notify_all();
    };
  }

  // Waits, at most `within`, until `count` wakes in all have run; the wakes so far.
  std::vector<Woken> WaitFor(std::size_t count, std::chrono::milliseconds within = kBound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] { return woken_.size() >= count; });
    return woken_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Woken> woken_;
};

class PipeParkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", TestPipeName("park").c_str());
    Failure failure;
    listener_ = Listener::Open("TEST", failure);
    ASSERT_TRUE(listener_) << failure.reason;
  }

  void TearDown() override {
    listener_.reset();
    SetEnvironmentVariableA("MERVALOX_PIPE_NAME", nullptr);
  }

  ChannelPair Connect() {
    Failure failure;
    ChannelPair pair = mervalox::testing::Connect(*listener_, "TEST", failure);
    EXPECT_TRUE(pair.client && pair.server) << failure.reason;
    return pair;
  }

  static std::unique_ptr<PipePark> OpenPark() {
    std::string error;
    std::unique_ptr<PipePark> park = PipePark::Open(error);
    EXPECT_TRUE(park) << error;
    return park;
  }

  std::unique_ptr<Listener> listener_;
};

// What ends a parked channel's wait: bytes, also bytes that came before it was parked (they wake
// it at once, and stay for its next read), the peer hanging up, the channel's own Shutdown, and
// the park closing. Each wakes it once, on the park's thread.
TEST_F(PipeParkTest, AParkedChannelIsWokenOnceByWhatEndsItsWait) {
  struct Case {
    const char* name;
    std::function<void(ChannelPair&)> before;            // before it is parked
    std::function<void(ChannelPair&, PipePark&)> after;  // once it waits
    Event expected;
    std::string bytes;  // what it then reads
    bool peerStays;     // it then answers its peer; else it finds the channel closed
  };
  const auto send = [](const std::string& text) {
    return [text](ChannelPair& pair, auto&&...) {
      ASSERT_EQ(WriteText(*pair.client, text).status, IoStatus::kDone);
    };
  };
  const auto hangUp = [](ChannelPair& pair, auto&&...) { pair.client->Shutdown(); };
  const Case cases[] = {
      {"bytes sent while it waits", nullptr, send("late"), Event::kReadable, "late", true},
      {"bytes sent before it was parked", send("early"), nullptr, Event::kReadable, "early", true},
      {"the peer hanging up while it waits", nullptr, hangUp, Event::kClosed, "", false},
      {"the peer gone before it was parked", hangUp, nullptr, Event::kClosed, "", false},
      {"bytes and then the peer hanging up", nullptr,
       [](ChannelPair& pair, PipePark&) {
         ASSERT_EQ(WriteText(*pair.client, "last words").status, IoStatus::kDone);
         pair.client->Shutdown();
       },
       Event::kReadable, "last words", false},
      {"its own Shutdown", nullptr, [](ChannelPair& pair, PipePark&) { pair.server->Shutdown(); },
       Event::kClosed, "", false},
      {"the park closing", nullptr, [](ChannelPair&, PipePark& park) { park.Close(); }, Event::kClosed, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair pair = Connect();
    ASSERT_TRUE(pair.server);
    std::unique_ptr<PipePark> park = OpenPark();
    ASSERT_TRUE(park);
    if (c.before) c.before(pair);
    Wakes wakes;
    std::string error;
    ASSERT_TRUE(park->Add(pair.server, wakes.Of(0), error)) << error;
    if (c.after) {
      // The zero-byte read waits for something to happen.
      EXPECT_TRUE(wakes.WaitFor(1, kNoWake).empty()) << "woken with nothing to wake it";
      c.after(pair, *park);
    }
    const std::vector<Wakes::Woken> woken = wakes.WaitFor(1);
    ASSERT_EQ(woken.size(), 1u) << "not woken";
    EXPECT_EQ(woken[0].event, c.expected);
    EXPECT_NE(woken[0].thread, GetCurrentThreadId());
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadExactly(*pair.server, c.bytes.size()), c.bytes);
    }
    char byte = 0;
    if (c.peerStays) {
      // Still the channel it was, woken but not ended: it answers.
      ASSERT_EQ(WriteText(*pair.server, "back").status, IoStatus::kDone);
      EXPECT_EQ(ReadExactly(*pair.client, 4), "back");
    } else {
      // Closed at both ends: a channel shut down while parked lets its pipe go once woken.
      EXPECT_EQ(pair.server->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
      EXPECT_EQ(pair.client->ReadSome(&byte, 1, Clock::now() + kBound).status, IoStatus::kClosed);
    }
    park.reset();
    EXPECT_EQ(wakes.WaitFor(2, 0ms).size(), 1u) << "woken twice";
  }
}

// More channels than a registered wait serves per thread wait on the park's one thread, each woken
// by its own bytes; the park closing wakes those left.
TEST_F(PipeParkTest, ManyChannelsWaitOnTheParksOneThread) {
  constexpr int kChannels = 70;
  std::vector<ChannelPair> pairs;
  for (int i = 0; i < kChannels; ++i) {
    pairs.push_back(Connect());
    ASSERT_TRUE(pairs.back().server);
  }
  std::unique_ptr<PipePark> park = OpenPark();
  ASSERT_TRUE(park);
  const std::size_t threads = ThreadsOf(GetCurrentProcessId());
  ASSERT_GT(threads, 0u);
  Wakes wakes;
  for (int i = 0; i < kChannels; ++i) {
    std::string error;
    ASSERT_TRUE(park->Add(pairs[i].server, wakes.Of(i), error)) << error;
  }
  EXPECT_LE(ThreadsOf(GetCurrentProcessId()), threads) << "parking started threads";

  // The odd ones hear from their peers, last first.
  for (int i = kChannels - 1; i >= 0; i -= 2)
    ASSERT_EQ(WriteText(*pairs[i].client, "x").status, IoStatus::kDone);
  std::vector<Wakes::Woken> woken = wakes.WaitFor(kChannels / 2);
  ASSERT_EQ(woken.size(), static_cast<std::size_t>(kChannels / 2));
  for (const Wakes::Woken& one : woken) {
    EXPECT_EQ(one.channel % 2, 1) << one.channel;
    EXPECT_EQ(one.event, Event::kReadable);
  }
  park->Close();
  woken = wakes.WaitFor(kChannels, 0ms);
  ASSERT_EQ(woken.size(), static_cast<std::size_t>(kChannels));
  for (std::size_t i = kChannels / 2; i < woken.size(); ++i) {
    EXPECT_EQ(woken[i].channel % 2, 0) << woken[i].channel;
    EXPECT_EQ(woken[i].event, Event::kClosed);
  }
}

// A woken channel is served by its own thread's reads and writes, which must queue no packet on
// the port its pipe is now tied to: the next wake's completion is the port's second, and nothing
// else came.
TEST_F(PipeParkTest, AWokenChannelsReadsAndWritesQueueNothingOnThePort) {
  ChannelPair pair = Connect();
  ASSERT_TRUE(pair.server);
  std::unique_ptr<PipePark> park = OpenPark();
  ASSERT_TRUE(park);
  Wakes wakes;
  std::string error;
  ASSERT_TRUE(park->Add(pair.server, wakes.Of(0), error)) << error;
  ASSERT_EQ(WriteText(*pair.client, "ping").status, IoStatus::kDone);
  ASSERT_EQ(wakes.WaitFor(1).size(), 1u);
  ASSERT_EQ(ReadExactly(*pair.server, 4), "ping");

  for (int round = 0; round < 10; ++round) {
    const std::string text = "round " + std::to_string(round);
    ASSERT_EQ(WriteText(*pair.server, text).status, IoStatus::kDone);
    ASSERT_EQ(ReadExactly(*pair.client, text.size()), text);
    ASSERT_EQ(WriteText(*pair.client, text).status, IoStatus::kDone);
    ASSERT_EQ(ReadExactly(*pair.server, text.size()), text);
  }
  // A read cancelled at its deadline, a read waited for, and a write done at once.
  char byte = 0;
  EXPECT_EQ(pair.server->ReadSome(&byte, 1, Clock::now() + 50ms).status, IoStatus::kTimedOut);
  std::thread late([&] { WriteText(*pair.client, "w"); });
  EXPECT_EQ(ReadExactly(*pair.server, 1), "w");
  late.join();
  EXPECT_EQ(WriteText(*pair.server, "now", Clock::now()).status, IoStatus::kDone);
  EXPECT_EQ(ReadExactly(*pair.client, 3), "now");

  ASSERT_TRUE(park->Add(pair.server, wakes.Of(1), error)) << error;
  ASSERT_EQ(WriteText(*pair.client, "again").status, IoStatus::kDone);
  const std::vector<Wakes::Woken> woken = wakes.WaitFor(2);
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[1].event, Event::kReadable);
  // Packets come off the port in the order they were queued.
  EXPECT_EQ(park->ReadCompletions(), 2u);
  EXPECT_EQ(park->StrayPackets(), 0u);
  EXPECT_EQ(ReadExactly(*pair.server, 5), "again");
}

// A channel's thread leaves it at the end of an idle read's deadline: bytes that come just then
// are either that read's (the cancelled read got them) or wake the channel once parked, and are
// never lost.
TEST_F(PipeParkTest, BytesRacingAnIdleReadsDeadlineAreReadOrWakeTheParkedChannel) {
  ChannelPair pair = Connect();
  ASSERT_TRUE(pair.server);
  std::unique_ptr<PipePark> park = OpenPark();
  ASSERT_TRUE(park);
  constexpr int kRounds = 40;
  constexpr auto kIdle = 20ms;
  int readByTheThread = 0;
  Wakes wakes;
  for (int round = 0; round < kRounds; ++round) {
    const char sent = static_cast<char>('A' + round % 26);
    const auto start = Clock::now();
    // Around the deadline, a little before or after it.
    std::thread writer([&, sent] {
      std::this_thread::sleep_until(start + kIdle + std::chrono::milliseconds(round % 7 - 3));
      const ConstBuffer part{&sent, 1};
      pair.client->WriteAll({&part, 1}, Clock::now() + kBound);
    });
    char got = 0;
    const IoResult read = pair.server->ReadSome(&got, 1, start + kIdle);
    if (read.status == IoStatus::kDone) {
      ++readByTheThread;
    } else {
      ASSERT_EQ(read.status, IoStatus::kTimedOut);
      std::string error;
      const std::size_t before = wakes.WaitFor(0, 0ms).size();
      ASSERT_TRUE(park->Add(pair.server, wakes.Of(round), error)) << error;
      const std::vector<Wakes::Woken> woken = wakes.WaitFor(before + 1);
      ASSERT_EQ(woken.size(), before + 1) << "round " << round << ": the parked channel was not woken";
      EXPECT_EQ(woken.back().event, Event::kReadable);
      ASSERT_EQ(pair.server->ReadSome(&got, 1, Clock::now() + kBound).status, IoStatus::kDone);
    }
    writer.join();
    ASSERT_EQ(got, sent) << "round " << round;
  }
  std::printf("bytes at the idle deadline: %d read by the thread, %d woke the parked channel\n",
              readByTheThread, kRounds - readByTheThread);
}

// A wake runs on the park's thread and may close the park, also while another thread closes it
// and waits for that thread, or drop the last hold of it and so destroy it (a wake that ends the
// service): none of that waits for the thread it runs on, and the channel still parked is woken
// closed.
TEST_F(PipeParkTest, AWakeMayCloseOrDestroyItsPark) {
  enum class Ending { kCloses, kClosesBesideAnotherClose, kDestroys };
  for (const Ending ending : {Ending::kCloses, Ending::kClosesBesideAnotherClose, Ending::kDestroys}) {
    SCOPED_TRACE(static_cast<int>(ending));
    ChannelPair first = Connect();
    ChannelPair second = Connect();
    ASSERT_TRUE(first.server && second.server);
    std::shared_ptr<PipePark> park = OpenPark();
    ASSERT_TRUE(park);
    Wakes wakes;
    std::string error;
    ASSERT_TRUE(park->Add(second.server, wakes.Of(1), error)) << error;
    Park::Wake log = wakes.Of(0);
    PipePark* const raw = park.get();
    std::promise<void> woke;
    std::promise<void> closing;
    std::shared_future<void> closingStarted = closing.get_future().share();
    Park::Wake last = [&, log, raw, held = ending == Ending::kDestroys ? park : nullptr](Event event) {
      log(event);
      if (held) return;
      if (ending == Ending::kClosesBesideAnotherClose) {
        woke.set_value();
        closingStarted.wait_for(kBound);
        // Long enough for the other Close to be waiting for this thread.
        std::this_thread::sleep_for(50ms);
      }
      raw->Close();
    };
    ASSERT_TRUE(park->Add(first.server, std::move(last), error)) << error;
    if (ending == Ending::kDestroys) park.reset();  // the wake holds it alone now
    ASSERT_EQ(WriteText(*first.client, "end").status, IoStatus::kDone);
    if (ending == Ending::kClosesBesideAnotherClose) {
      ASSERT_EQ(woke.get_future().wait_for(kBound), std::future_status::ready);
      closing.set_value();
      park->Close();
    }
    const std::vector<Wakes::Woken> woken = wakes.WaitFor(2);
    ASSERT_EQ(woken.size(), 2u);
    EXPECT_EQ(woken[0].channel, 0);
    EXPECT_EQ(woken[0].event, Event::kReadable);
    EXPECT_EQ(woken[1].channel, 1);
    EXPECT_EQ(woken[1].event, Event::kClosed);
    park.reset();
  }
}

// A channel that cannot be parked is refused and stays the caller's: not a pipe, tied to another
// park's port, or offered to a park that is closed.
TEST_F(PipeParkTest, AChannelThatCannotBeParkedIsRefusedAndStaysTheCallers) {
  class NotAPipe : public Channel {
   public:
    IoResult ReadSome(void*, std::size_t, Deadline) override { return {IoStatus::kClosed, 0, ""}; }
    IoResult WriteAll(std::span<const ConstBuffer>, Deadline) override { return {IoStatus::kClosed, 0, ""}; }
    void Shutdown() override {}
    std::optional<std::string> CheckPeer(Side, std::string&) override { return std::nullopt; }
  };
  ChannelPair pair = Connect();
  ASSERT_TRUE(pair.server);
  std::unique_ptr<PipePark> first = OpenPark();
  std::unique_ptr<PipePark> second = OpenPark();
  ASSERT_TRUE(first && second);
  Wakes wakes;
  std::string error;
  EXPECT_FALSE(first->Add(std::make_shared<NotAPipe>(), wakes.Of(0), error));
  EXPECT_EQ(error, "only a named-pipe channel can be parked here");

  ASSERT_TRUE(first->Add(pair.server, wakes.Of(1), error)) << error;
  ASSERT_EQ(WriteText(*pair.client, "1").status, IoStatus::kDone);
  ASSERT_EQ(wakes.WaitFor(1).size(), 1u);
  ASSERT_EQ(ReadExactly(*pair.server, 1), "1");
  EXPECT_FALSE(second->Add(pair.server, wakes.Of(2), error));
  EXPECT_NE(error.find("cannot tie the pipe to the park's completion port"), std::string::npos) << error;

  second->Close();
  second->Close();  // again: nothing happens
  EXPECT_FALSE(second->Add(pair.server, wakes.Of(3), error));
  EXPECT_EQ(error, "the park is closed");

  // None of them ran its wake, and the channel still serves, and parks where it was parked.
  EXPECT_EQ(wakes.WaitFor(2, kNoWake).size(), 1u);
  ASSERT_EQ(WriteText(*pair.client, "2").status, IoStatus::kDone);
  EXPECT_EQ(ReadExactly(*pair.server, 1), "2");
  ASSERT_TRUE(first->Add(pair.server, wakes.Of(4), error)) << error;
  ASSERT_EQ(WriteText(*pair.client, "3").status, IoStatus::kDone);
  const std::vector<Wakes::Woken> woken = wakes.WaitFor(2);
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[1].channel, 4);
  EXPECT_EQ(woken[1].event, Event::kReadable);
}

}  // namespace
