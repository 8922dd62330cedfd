#include "quorl/ipc/ByteStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorl/ipc/RuntimeError.h"

namespace {

using quorl::ipc::ByteStream;
using quorl::ipc::RuntimeError;

TEST(ByteStreamTest, ReadsBackWhatWasWrittenInOrder) {
  auto stream = ByteStream::Create(6);
  stream->Write("abc", 3);
  stream->Write("def", 3);
  EXPECT_EQ(stream->Size(), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Read(2)), 2), "ab");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Read(4)), 4), "cdef");
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST(ByteStreamTest, RefusesAWritePastItsSizeAndKeepsWhatItHolds) {
  auto stream = ByteStream::Create(4);
  stream->Write("abc", 3);
  EXPECT_THROW(stream->Write("de", 2), RuntimeError);
  EXPECT_EQ(stream->Size(), 3u);
  stream->Write("d", 1);
  EXPECT_EQ(stream->Size(), 4u);
}

TEST(ByteStreamTest, RefusesAReadPastWhatWasWritten) {
  auto stream = ByteStream::Create(8);
  stream->Write("abcd", 4);
  EXPECT_THROW(stream->Read(5), RuntimeError);
  EXPECT_EQ(stream->ReadOffset(), 0u);
  stream->Read(4);
  EXPECT_THROW(stream->Read(1), RuntimeError);
  EXPECT_THROW(stream->Read(0xFFFFFFFFu), RuntimeError);
}

TEST(ByteStreamTest, EmptyStreamTakesNothingAndGivesNothing) {
  auto stream = ByteStream::Create(0);
  stream->Write(nullptr, 0);
  EXPECT_EQ(stream->Capacity(), 0u);
  EXPECT_NO_THROW(stream->Read(0));
  EXPECT_THROW(stream->Read(1), RuntimeError);
}

TEST(ByteStreamTest, RefusalSaysWhatWasWrong) {
  auto stream = ByteStream::Create(2);
  try {
    stream->Write("abc", 3);
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "write of 3 bytes at offset 0 runs past the end of a 2-byte stream");
  }
}

// Blocks of freed streams are given to later ones: a stream has exactly the room it was made
// with, whatever block it got, and holds only what was written to it.
TEST(ByteStreamTest, StreamsOfEverySizeHaveExactlyTheirRoom) {
  const std::uint32_t sizes[] = {0, 1, 15, 100, 200, 255, 256, 1000, 1569, 4096, 16000, 16384, 70000};
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t size : sizes) {
      SCOPED_TRACE(size);
      auto stream = ByteStream::Create(size);
      EXPECT_EQ(stream->Capacity(), size);
      EXPECT_EQ(stream->Size(), 0u);
      const std::string bytes(size, static_cast<char>('a' + round));
      stream->Write(bytes.data(), size);
      EXPECT_THROW(stream->Write("z", 1), RuntimeError);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Read(size)), size), bytes);
    }
  }
}

// Streams made on one thread and let go on another, by threads that then end: the blocks they
// keep go back with them (the sanitizers see a block lost or used twice).
TEST(ByteStreamTest, StreamsMayEndOnAnotherThread) {
  std::vector<std::shared_ptr<ByteStream>> made;
  for (int i = 0; i < 64; ++i) made.push_back(ByteStream::Create(static_cast<std::uint32_t>(100 + 300 * i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::shared_ptr<ByteStream>> share(made.begin() + 16 * t, made.begin() + 16 * (t + 1));
    threads.emplace_back([share = std::move(share)]() mutable {
      share.clear();  // kept by this thread, given back at its exit
      for (int i = 0; i < 16; ++i) {
        auto stream = ByteStream::Create(static_cast<std::uint32_t>(100 + 300 * i));
        stream->Write("abc", 3);
      }
    });
  }
  made.clear();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
