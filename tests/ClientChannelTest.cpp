// A client channel's calls over a fake channel that the test drives: the reply of a caller who
// shares the channel may be handed over by the leader before that caller's write has returned.

#include "../platform/runtime/stream/ClientChannel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "../platform/runtime/stream/ClientConnection.h"

namespace quorl::ipc::stream {
namespace {

using namespace std::chrono_literals;

// Answers every request it is written with a reply of the same payload; the second write puts
// both replies out at once and then does not return until the test lets it.
class ScriptedChannel final : public Channel {
 public:
  IoResult ReadSome(void* data, std::size_t size, Deadline deadline) override {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !incoming_.empty() || shut_; }))
      return {IoStatus::kTimedOut, 0, {}};
    if (incoming_.empty()) return {IoStatus::kClosed, 0, {}};
    const std::size_t n = std::min(size, incoming_.size());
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
    std::unique_lock lock(mutex_);
    written_.push_back(frame);
    if (written_.size() == 2) {
      for (const auto& request : written_) Answer(request);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || shut_; });
    }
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

  // Lets the second write return.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool Written(std::size_t count) {
    std::lock_guard lock(mutex_);
    return written_.size() >= count;
  }

 private:
  void Answer(const std::vector<std::uint8_t>& request) {
    std::uint64_t callId = 0;
    std::memcpy(&callId, request.data() + 8, sizeof callId);
    const std::uint32_t length = static_cast<std::uint32_t>(request.size() - wire::kFrameHeaderSize);
    const auto head = wire::EncodeFrameHeader({length, wire::FrameKind::Reply, callId});
    incoming_.insert(incoming_.end(), head.begin(), head.end());
    incoming_.insert(incoming_.end(), request.begin() + wire::kFrameHeaderSize, request.end());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint8_t> incoming_;
  std::vector<std::vector<std::uint8_t>> written_;
  bool released_ = false;
  bool shut_ = false;
};

std::shared_ptr<ByteStream> Payload(const std::string& text) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(text.size()));
  stream->Write(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::uint32_t>(text.size()));
  return stream;
}

std::string Text(const std::shared_ptr<ByteStream>& stream) {
  return stream ? std::string(reinterpret_cast<const char*>(stream->Data()), stream->Size()) : "<none>";
}

TEST(ClientChannelTest, ReplyHandedOverWhileItsCallersWriteReturnsEndsThatCall) {
  Settings settings;
  ClientConnection connection("MERVALOX", {}, settings);
  auto owned = std::make_unique<ScriptedChannel>();
  ScriptedChannel& scripted = *owned;
  ClientChannel channel(connection, std::move(owned), settings);
  const auto call = [&](std::uint64_t callId, const std::string& text) {
    std::shared_ptr<ByteStream> reply;
    const ClientChannel::Outcome outcome = channel.Call(callId, *Payload(text), Clock::now() + 2s, reply);
    return outcome == ClientChannel::Outcome::kReply ? Text(reply) : "<no reply>";
  };
  // The first caller leads; the second shares the channel, and its write returns only once the
  // first has read both replies, handed the second its own and left.
  auto first = std::async(std::launch::async, call, 1, "first");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && !scripted.Written(1); ++i) std::this_thread::sleep_for(1ms);
    return scripted.Written(1);
  }());
  auto second = std::async(std::launch::async, call, 2, "second");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "first");
  scripted.Release();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const auto start = Clock::now();
  EXPECT_EQ(second.get(), "second");
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorl::ipc::stream
