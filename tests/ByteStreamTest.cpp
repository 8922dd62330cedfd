#include "quorl/ipc/ByteStream.h"

#include <gtest/gtest.h>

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

}  // namespace
