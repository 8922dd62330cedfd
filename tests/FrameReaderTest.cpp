// The frame reader on its own: a large frame waits for its room before any memory is made for it
// and then carries what had come of it, and the buffer moves what is left of a frame to its front
// only when little room is left.

#include "../platform/runtime/stream/FrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quorl::ipc::stream {
namespace {

constexpr std::uint32_t kMaxPayload = 64u << 20;

std::vector<std::uint8_t> RequestFrame(std::uint32_t payloadBytes, std::uint64_t callId, std::uint8_t fill) {
  const auto head = wire::EncodeFrameHeader({payloadBytes, wire::FrameKind::Request, callId});
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  bytes.resize(bytes.size() + payloadBytes, fill);
  return bytes;
}

// Reads `bytes` as far as the room offered takes them at a time; returns how many it took.
std::size_t Feed(FrameReader& reader, const std::uint8_t* bytes, std::size_t size) {
  std::size_t room = 0;
  std::uint8_t* at = reader.Room(room);
  const std::size_t taken = std::min(room, size);
  std::memcpy(at, bytes, taken);
  reader.Commit(taken);
  return taken;
}

TEST(FrameReaderTest, ALargeFrameWaitsForItsRoomAndThenCarriesWhatHadCome) {
  constexpr std::uint32_t kPayload = 1u << 20;
  const std::vector<std::uint8_t> frame = RequestFrame(kPayload, 7, 'r');
  FrameReader reader(kMaxPayload, true, true);
  const std::size_t first = Feed(reader, frame.data(), frame.size());
  ASSERT_EQ(first, FrameReader::kBufferSize);
  Frame taken;
  std::string error;
  EXPECT_EQ(reader.Next(taken, error), wire::ParseStatus::Incomplete);
  EXPECT_EQ(reader.AwaitingRoom(), kPayload);
  EXPECT_EQ(reader.HeldBytes(), 0u) << "memory was made for a frame before its room was granted";
  reader.MakeRoom();
  EXPECT_EQ(reader.AwaitingRoom(), 0u);
  EXPECT_EQ(reader.HeldBytes(), kPayload);
  EXPECT_EQ(reader.LargePayloadFilled(), first - wire::kFrameHeaderSize);
  for (std::size_t at = first; at < frame.size();) at += Feed(reader, frame.data() + at, frame.size() - at);
  ASSERT_EQ(reader.Next(taken, error), wire::ParseStatus::Complete);
  EXPECT_EQ(taken.header.callId, 7u);
  ASSERT_EQ(taken.payload->Size(), kPayload);
  EXPECT_TRUE(std::all_of(taken.payload->Data(), taken.payload->Data() + kPayload,
                          [](std::uint8_t byte) { return byte == 'r'; }));
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

// A reader that does not wait for room (a client's) makes a large payload's stream at its header.
TEST(FrameReaderTest, AReaderThatDoesNotWaitMakesTheStreamAtOnce) {
  const std::vector<std::uint8_t> frame = RequestFrame(1u << 20, 1, 'c');
  FrameReader reader(kMaxPayload, true);
  Feed(reader, frame.data(), frame.size());
  Frame taken;
  std::string error;
  EXPECT_EQ(reader.Next(taken, error), wire::ParseStatus::Incomplete);
  EXPECT_EQ(reader.AwaitingRoom(), 0u);
  EXPECT_EQ(reader.HeldBytes(), 1u << 20);
}

// Pipelined small frames with part of the next left over: the next read goes on behind it while
// the buffer has room, and what is left moves to the front once it has not.
TEST(FrameReaderTest, WhatIsLeftOfAFrameMovesOnlyWhenLittleRoomIsLeft) {
  std::vector<std::uint8_t> stream;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    const std::vector<std::uint8_t> frame = RequestFrame(1000, id, static_cast<std::uint8_t>(id));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FrameReader reader(kMaxPayload, true, true);
  std::size_t fed = 0;
  std::uint64_t expected = 1;
  int moved = 0;
  int reads = 0;
  const std::uint8_t* nextRoom = nullptr;
  while (expected <= 40) {
    std::size_t room = 0;
    std::uint8_t* at = reader.Room(room);
    if (nextRoom != nullptr && at != nextRoom) ++moved;
    // Reads of 2,500 bytes: each leaves part of a frame behind.
    const std::size_t taken = std::min({room, stream.size() - fed, std::size_t{2500}});
    std::memcpy(at, stream.data() + fed, taken);
    reader.Commit(taken);
    fed += taken;
    ++reads;
    nextRoom = at + taken;
    Frame frame;
    std::string error;
    while (reader.Next(frame, error) == wire::ParseStatus::Complete) {
      ASSERT_EQ(frame.header.callId, expected);
      ASSERT_EQ(frame.payload->Data()[999], static_cast<std::uint8_t>(expected));
      ++expected;
    }
  }
  // 16 KiB of buffer hold about five reads before less than a quarter of it is left.
  EXPECT_LE(moved, reads / 4) << "what was left of a frame moved " << moved << " times in " << reads
                              << " reads";
  EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace quorl::ipc::stream
