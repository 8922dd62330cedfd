// A client channel's calls over a fake channel that the test drives: one call at a time, its own
// reply read however it arrives, a late reply dropped before the next call is written, and
// whatever the channel cannot carry on from losing the connection.

#include "../platform/runtime/stream/ClientChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "../platform/runtime/stream/ClientConnection.h"
#include "quorl/diag/RecordCapture.h"

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> FrameBytes(wire::FrameKind kind, std::uint64_t callId, const std::string& body) {
  const auto head = wire::EncodeFrameHeader({static_cast<std::uint32_t>(body.size()), kind, callId});
  std::vector<std::uint8_t> bytes(head.size() + body.size());
  std::memcpy(bytes.data(), head.data(), head.size());
  if (!body.empty()) std::memcpy(bytes.data() + head.size(), body.data(), body.size());
  return bytes;
}

// A server the test scripts: each request written is answered as `answer` says, and what the
// test puts in arrives as it is; reads hand over `readLimit` bytes at most.
class ScriptedChannel final : public Channel {
 public:
  // The bytes that answer call `callId` with `body`; none: no answer.
  using Answer = std::function<std::vector<std::uint8_t>(std::uint64_t callId, const std::string& body)>;

  explicit ScriptedChannel(Answer answer, std::size_t readLimit = std::numeric_limits<std::size_t>::max())
      : answer_(std::move(answer)), readLimit_(readLimit) {}

  IoResult ReadSome(void* data, std::size_t size, Deadline deadline) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !incoming_.empty() || shut_; }))
      return {IoStatus::kTimedOut, 0, {}};
    if (shut_) return {IoStatus::kClosed, 0, {}};
    const std::size_t n = std::min({size, incoming_.size(), readLimit_});
    std::copy_n(incoming_.begin(), n, static_cast<std::uint8_t*>(data));
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return {IoStatus::kDone, n, {}};
  }

  IoResult WriteAll(std::span<const ConstBuffer> parts, Deadline /*deadline*/) override {
    std::vector<std::uint8_t> frame;
    for (const ConstBuffer& part : parts) {
      const auto* bytes = static_cast<const std::uint8_t*>(part.data);
      frame.insert(frame.end(), bytes, bytes + part.size);
    }
    std::uint64_t callId = 0;
    std::memcpy(&callId, frame.data() + 8, sizeof callId);
    std::lock_guard lock(mutex_);
    unreadAtWrites_.push_back(incoming_.size());
    ++writes_;
    const std::vector<std::uint8_t> answer =
        answer_(callId, std::string(frame.begin() + wire::kFrameHeaderSize, frame.end()));
    incoming_.insert(incoming_.end(), answer.begin(), answer.end());
    changed_.notify_all();
    return {IoStatus::kDone, frame.size(), {}};
  }

  void Shutdown() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
    changed_.notify_all();
  }
  std::optional<std::string> CheckPeer(Side /*side*/, std::string& peer) override {
    peer = "the test";
    return std::nullopt;
  }

  // Bytes arriving from the server.
  void Put(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
  }
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::size_t Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // For each write, the bytes that had arrived and were not read yet.
  std::vector<std::size_t> UnreadAtWrites() {
    std::lock_guard lock(mutex_);
    return unreadAtWrites_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  const std::size_t readLimit_;
  std::deque<std::uint8_t> incoming_;
  std::size_t writes_ = 0;
  std::vector<std::size_t> unreadAtWrites_;
  bool shut_ = false;
};

ScriptedChannel::Answer Echo(wire::FrameKind kind = wire::FrameKind::Reply) {
  return [kind](std::uint64_t callId, const std::string& body) {
    return FrameBytes(kind, callId, kind == wire::FrameKind::NoReply ? "" : body);
  };
}
ScriptedChannel::Answer Silent() {
  return [](std::uint64_t, const std::string&) { return std::vector<std::uint8_t>(); };
}

std::shared_ptr<ByteStream> Payload(const std::string& text) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(text.size()));
  stream->Write(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
  return stream;
}

std::string Text(const std::shared_ptr<ByteStream>& stream) {
  return stream ? std::string(reinterpret_cast<const char*>(stream->Data()), stream->Size()) : "<none>";
}

// A client channel over a scripted one, in a connection of its own.
class ClientChannelTest : public ::testing::Test {
 protected:
  void Make(ScriptedChannel::Answer answer, std::size_t readLimit = std::numeric_limits<std::size_t>::max()) {
    auto owned = std::make_unique<ScriptedChannel>(std::move(answer), readLimit);
    scripted_ = owned.get();
    channel_ = std::make_unique<ClientChannel>(connection_, std::move(owned), settings_);
  }
  ClientChannel::Outcome Call(std::uint64_t callId, const std::string& body, std::string& reply,
                              std::chrono::milliseconds timeout = 5s) {
    std::shared_ptr<ByteStream> stream;
    const ClientChannel::Outcome outcome =
        channel_->Call(callId, *Payload(body), Clock::now() + timeout, stream);
    reply = Text(stream);
    return outcome;
  }

  Settings settings_;
  ClientConnection connection_{"MERVALOX", {}, settings_};
  ScriptedChannel* scripted_ = nullptr;
  std::unique_ptr<ClientChannel> channel_;
};

TEST_F(ClientChannelTest, CallIsOneWriteAndReadsUntilItsOwnAnswerHoweverItArrives) {
  const struct {
    const char* name;
    wire::FrameKind kind;
    std::size_t readLimit;
    std::string body;
    ClientChannel::Outcome outcome;
    std::string reply;
  } cases[] = {
      {"a reply in one read", wire::FrameKind::Reply, 1 << 20, "whole", ClientChannel::Outcome::kReply,
       "whole"},
      {"a reply a byte a read", wire::FrameKind::Reply, 1, "bytes", ClientChannel::Outcome::kReply, "bytes"},
      {"a reply larger than the reader's buffer", wire::FrameKind::Reply, 1 << 20,
       std::string(FrameReader::kBufferSize * 3, 'l'), ClientChannel::Outcome::kReply,
       std::string(FrameReader::kBufferSize * 3, 'l')},
      {"an empty reply", wire::FrameKind::Reply, 1 << 20, "", ClientChannel::Outcome::kReply, ""},
      {"no reply", wire::FrameKind::NoReply, 1 << 20, "dropped", ClientChannel::Outcome::kNoReply, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(Echo(c.kind), c.readLimit);
    for (std::uint64_t callId = 1; callId <= 3; ++callId) {
      std::string reply;
      EXPECT_EQ(Call(callId, c.body, reply), c.outcome);
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(scripted_->Writes(), 3u);
    EXPECT_FALSE(channel_->Owes());
  }
}

// The late reply of a call that gave up comes before any later one: it is dropped, by `Settle`
// once it is there or by the next call, which reads it before writing anything.
TEST_F(ClientChannelTest, LateReplyIsDroppedBeforeTheNextCallIsWritten) {
  Make(Silent());
  std::string reply;
  EXPECT_EQ(Call(1, "late", reply, 50ms), ClientChannel::Outcome::kTimedOut);
  EXPECT_TRUE(channel_->Owes());
  const auto start = Clock::now();
  EXPECT_FALSE(channel_->Settle());
  EXPECT_LT(Clock::now() - start, 1s) << "Settle waited for the late reply";
  EXPECT_TRUE(channel_->Owes());

  scripted_->Put(FrameBytes(wire::FrameKind::Reply, 1, "late"));
  EXPECT_TRUE(channel_->Settle());
  EXPECT_FALSE(channel_->Owes());
  scripted_->SetAnswer(Echo());
  EXPECT_EQ(Call(2, "second", reply), ClientChannel::Outcome::kReply);
  EXPECT_EQ(reply, "second");

  // Not settled: the next call reads the late reply first, then writes.
  scripted_->SetAnswer(Silent());
  EXPECT_EQ(Call(3, "late again", reply, 50ms), ClientChannel::Outcome::kTimedOut);
  scripted_->SetAnswer(Echo());
  scripted_->Put(FrameBytes(wire::FrameKind::NoReply, 3, ""));
  EXPECT_EQ(Call(4, "fourth", reply), ClientChannel::Outcome::kReply);
  EXPECT_EQ(reply, "fourth");
  EXPECT_EQ(scripted_->UnreadAtWrites(), (std::vector<std::size_t>{0, 0, 0, 0}))
      << "a call was written while a late reply was still unread";

  // A late reply that does not come by the next call's deadline: that call writes nothing.
  scripted_->SetAnswer(Silent());
  EXPECT_EQ(Call(5, "late", reply, 50ms), ClientChannel::Outcome::kTimedOut);
  EXPECT_EQ(Call(6, "waits", reply, 50ms), ClientChannel::Outcome::kTimedOut);
  EXPECT_EQ(scripted_->Writes(), 5u);
  EXPECT_TRUE(channel_->Owes());
}

// What a channel cannot carry on from loses the connection, with a record saying why.
TEST_F(ClientChannelTest, WhatTheChannelCannotCarryOnFromLosesTheConnection) {
  const struct {
    const char* name;
    ScriptedChannel::Answer answer;
    const char* recorded;
  } cases[] = {
      {"a reply to another call",
       [](std::uint64_t callId, const std::string& body) {
         return FrameBytes(wire::FrameKind::Reply, callId + 1, body);
       },
       "the server answered call 2, which nobody waits for"},
      {"a request from the server",
       [](std::uint64_t callId, const std::string& body) {
         return FrameBytes(wire::FrameKind::Request, callId, body);
       },
       "the server sent a malformed frame"},
      {"the server closing", {}, "the server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnection connection("MERVALOX", {}, settings_);
    ScriptedChannel* scripted = nullptr;
    auto owned = std::make_unique<ScriptedChannel>(c.answer ? c.answer : Silent());
    scripted = owned.get();
    ClientChannel channel(connection, std::move(owned), settings_);
    if (!c.answer) scripted->Shutdown();
    diag::RecordCapture capture;
    std::shared_ptr<ByteStream> reply;
    EXPECT_EQ(channel.Call(1, *Payload("body"), Clock::now() + 5s, reply), ClientChannel::Outcome::kLost);
    std::string all;
    for (const auto& record : capture.Fatals()) all += record.text + "\n";
    EXPECT_NE(all.find(std::string("connection to service MERVALOX lost: ") + c.recorded), std::string::npos)
        << all;
    EXPECT_EQ(connection.Send(Payload("after"), true), nullptr);
  }
}

}  // namespace
}  // namespace quorl::ipc::stream
