/*
 * Pins down the bytes ValueCodec produces and accepts for numbers, booleans and text:
 * little-endian values, with text behind a four-byte length. The wire vectors check each direction
 * against fixed bytes, so a matching mistake in both cannot hide as it could in a round trip. The
 * round trips then cover extreme values, and the last tests feed damaged input and expect
 * quorl::ipc::RuntimeError.
 */
#include "ValueCodec.h"

#include <gtest/gtest.h>

#include <limits>

#include "RecordingConnection.h"
#include "quorl/ipc/RuntimeError.h"

namespace {

using namespace quorl::iface::mervalox;
using mervalox::testing::FromHex;
using mervalox::testing::StreamOf;
using mervalox::testing::ToHex;

// The stream is created with exactly SizeOf(value) bytes, so a full stream afterwards shows that
// SizeOf and Encode agree on the length.
template <typename T>
std::string EncodedHex(const T& value) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(ValueCodec<T>::SizeOf(value)));
  ValueCodec<T>::Encode(stream, value, nullptr);
  EXPECT_EQ(stream->Size(), stream->Capacity());
  return ToHex(*stream);
}

// Wire vectors: each value and the exact bytes it travels as.
TEST(ValueCodecTest, EncodesTheWireVectors) {
  EXPECT_EQ(EncodedHex<int>(-1), "FF FF FF FF");
  EXPECT_EQ(EncodedHex<int>(7), "07 00 00 00");
  EXPECT_EQ(EncodedHex<double>(1.0), "00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(EncodedHex<long long>(1), "01 00 00 00 00 00 00 00");
  EXPECT_EQ(EncodedHex<bool>(true), "01");
  EXPECT_EQ(EncodedHex<bool>(false), "00");
  EXPECT_EQ(EncodedHex<unsigned char>(0xAB), "AB");
  EXPECT_EQ(EncodedHex<std::string>(""), "00 00 00 00");
  EXPECT_EQ(EncodedHex<std::string>("abc"), "03 00 00 00 61 62 63");
  // The explicit length 3 keeps the zero byte and the b; built from the bare literal, the string
  // would stop after the a.
  EXPECT_EQ(EncodedHex<std::string>(std::string("a\0b", 3)), "03 00 00 00 61 00 62");
}

TEST(ValueCodecTest, DecodesTheWireVectors) {
  EXPECT_EQ(ValueCodec<int>::Decode(StreamOf(FromHex("FF FF FF FF")), nullptr), -1);
  EXPECT_EQ(ValueCodec<double>::Decode(StreamOf(FromHex("00 00 00 00 00 00 F0 3F")), nullptr), 1.0);
  EXPECT_EQ(ValueCodec<long long>::Decode(StreamOf(FromHex("01 00 00 00 00 00 00 00")), nullptr), 1);
  // Encoding writes true as 01, but decoding must take 02 as true as well.
  EXPECT_TRUE(ValueCodec<bool>::Decode(StreamOf(FromHex("02")), nullptr));
  EXPECT_FALSE(ValueCodec<bool>::Decode(StreamOf(FromHex("00")), nullptr));
  EXPECT_EQ(ValueCodec<std::string>::Decode(StreamOf(FromHex("03 00 00 00 61 00 62")), nullptr),
            std::string("a\0b", 3));
}

TEST(ValueCodecTest, EmptyTextReadsNothingBehindItsLength) {
  // The 2A follows a length of zero and must stay unread, leaving one of the five bytes.
  auto stream = StreamOf(FromHex("00 00 00 00 2A"));
  EXPECT_EQ(ValueCodec<std::string>::Decode(stream, nullptr), "");
  EXPECT_EQ(stream->Remaining(), 1u);
}

template <typename T>
void ExpectRoundTrips(std::initializer_list<T> values) {
  for (const T& value : values) {
    auto stream = ByteStream::Create(static_cast<std::uint32_t>(ValueCodec<T>::SizeOf(value)));
    ValueCodec<T>::Encode(stream, value, nullptr);
    EXPECT_EQ(ValueCodec<T>::Decode(stream, nullptr), value);
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

TEST(ValueCodecTest, RoundTripsEveryType) {
  ExpectRoundTrips<bool>({true, false});
  ExpectRoundTrips<unsigned char>({0, 1, 0x7F, 0xFF});
  ExpectRoundTrips<int>({0, 1, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()});
  ExpectRoundTrips<long long>(
      {0, -1, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()});
  // NaN cannot join this list, because it never equals itself and the helper compares with ==.
  ExpectRoundTrips<double>({0.0, -0.0, 0.1, -1e300, std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity()});
  ExpectRoundTrips<std::string>({"", "x", std::string(1000, 'z'), std::string("\0\0", 2), "\xFF\xFE"});
}

TEST(ValueCodecTest, RefusesTextLengthsTheStreamCannotHold) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // As signed little-endian numbers the lengths are -1, -2147483648, 4 with three bytes left, and
  // 2147483647 with one left; the last case holds two of the four length bytes.
  for (const Case& c : {Case{"negative length", "FF FF FF FF 61"}, Case{"most negative", "00 00 00 80"},
                        Case{"longer than what is left", "04 00 00 00 61 62 63"},
                        Case{"huge length", "FF FF FF 7F 61"}, Case{"truncated length", "03 00"}}) {
    auto stream = StreamOf(FromHex(c.hex));
    EXPECT_THROW(ValueCodec<std::string>::Decode(stream, nullptr), quorl::ipc::RuntimeError) << c.name;
  }
}

TEST(ValueCodecTest, RefusesTruncatedFixedWidthValues) {
  // The inputs hold three of four bytes, one of eight, and none of one.
  EXPECT_THROW(ValueCodec<int>::Decode(StreamOf(FromHex("01 02 03")), nullptr), quorl::ipc::RuntimeError);
  EXPECT_THROW(ValueCodec<double>::Decode(StreamOf(FromHex("01")), nullptr), quorl::ipc::RuntimeError);
  EXPECT_THROW(ValueCodec<bool>::Decode(StreamOf({}), nullptr), quorl::ipc::RuntimeError);
}

}  // namespace
