#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/ConnectionHandler.h"

namespace quorl::iface::mervalox {

using ipc::ByteStream;
using ipc::ConnectionHandler;
using StreamPtr = std::shared_ptr<ByteStream>;
using HandlerPtr = std::shared_ptr<ConnectionHandler>;

// The codecs of plain values: raw little-endian bytes, no alignment, no separators. `Decode`
// reads through `ByteStream::Read`, so a stream that is too short is refused by the stream and
// nothing outside it is read. The handler is unused; it keeps the calling form of the
// reference marshallers.
template <typename T>
struct ValueCodec;

// The fixed-width codecs share one shape.
template <typename T>
struct FixedWidthCodec {
  static_assert(std::numeric_limits<T>::is_specialized);
  static constexpr std::int32_t kSize = sizeof(T);

  static void Encode(const StreamPtr& stream, T value, const HandlerPtr& /*handler*/) {
    stream->Write(&value, kSize);
  }
  static T Decode(const StreamPtr& stream, const HandlerPtr& /*handler*/) {
    T value;
    std::memcpy(&value, stream->Read(kSize), kSize);
    return value;
  }
  static constexpr std::int32_t SizeOf(T /*value*/) { return kSize; }
};

template <>
struct ValueCodec<unsigned char> : FixedWidthCodec<unsigned char> {};
template <>
struct ValueCodec<int> : FixedWidthCodec<int> {};
template <>
struct ValueCodec<long long> : FixedWidthCodec<long long> {};
template <>
struct ValueCodec<double> : FixedWidthCodec<double> {};

static_assert(sizeof(int) == 4 && sizeof(long long) == 8 && sizeof(double) == 8,
              "the wire layout needs 32-bit int, 64-bit long long and binary64 double");

template <>
struct ValueCodec<bool> {
  static constexpr std::int32_t kSize = 1;

  static void Encode(const StreamPtr& stream, bool value, const HandlerPtr& /*handler*/) {
    const unsigned char byte = value ? 1 : 0;
    stream->Write(&byte, kSize);
  }
  // Any byte but 0 is true.
  static bool Decode(const StreamPtr& stream, const HandlerPtr& /*handler*/) {
    return *stream->Read(kSize) != 0;
  }
  static constexpr std::int32_t SizeOf(bool /*value*/) { return kSize; }
};

// Text: a signed 32-bit byte count, then the bytes, with no terminator.
template <>
struct ValueCodec<std::string> {
  static constexpr std::int32_t kLengthSize = 4;
  // The longest text whose whole wire form still has a 32-bit size.
  static constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max() - kLengthSize;

  static void Encode(const StreamPtr& stream, const std::string& value, const HandlerPtr& /*handler*/) {
    const std::int32_t length = CheckedLength(value);
    stream->Write(&length, kLengthSize);
    stream->Write(value.data(), static_cast<std::uint32_t>(length));
  }

  // A negative length, or one longer than what is left of the stream, is refused with
  // `ipc::RuntimeError` before anything is allocated for it.
  static std::string Decode(const StreamPtr& stream, const HandlerPtr& handler) {
    std::string text;
    DecodeInto(stream, text, handler);
    return text;
  }

  // As `Decode`, into `text`, whose buffer is reused when it is large enough. `text` is left
  // unchanged when the text is refused.
  static void DecodeInto(const StreamPtr& stream, std::string& text, const HandlerPtr& handler) {
    const std::int32_t length = ValueCodec<int>::Decode(stream, handler);
    if (length == 0) {
      text.clear();
      return;
    }
    if (length < 0) RefuseLength(length);
    const auto* bytes = reinterpret_cast<const char*>(stream->Read(static_cast<std::uint32_t>(length)));
    text.assign(bytes, static_cast<std::size_t>(length));
  }

  static std::int32_t SizeOf(const std::string& value) { return kLengthSize + CheckedLength(value); }

 private:
  // Throws `std::length_error` for a text too long to travel.
  static std::int32_t CheckedLength(const std::string& value) {
    if (value.size() > kMaxLength) RefuseText(value.size());
    return static_cast<std::int32_t>(value.size());
  }
  [[noreturn]] static void RefuseLength(std::int32_t length);
  [[noreturn]] static void RefuseText(std::size_t size);
};

}  // namespace quorl::iface::mervalox
