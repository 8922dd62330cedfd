#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/ByteStream.h"

namespace mervalox::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Holds the records that bad input makes for one input, and drops them with it, so that the
// fuzzer's own output stays readable and memory does not grow across inputs.
using QuietRecords = quorl::diag::RecordCapture;

// A stream holding exactly `bytes`, as a transport hands a request to the runtime.
inline std::shared_ptr<quorl::ipc::ByteStream> StreamOf(const std::uint8_t* bytes, std::size_t size) {
  auto stream = quorl::ipc::ByteStream::Create(static_cast<std::uint32_t>(size));
  stream->Write(bytes, static_cast<std::uint32_t>(size));
  return stream;
}

inline Bytes BytesOf(const quorl::ipc::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// A broken property of the code under test: a finding. Aborts so that libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_REQUIRE(condition) \
  ((condition) ? static_cast<void>(0) : ::mervalox::fuzz::Violated(#condition, __FILE__, __LINE__))

// Splits an input into messages: each is a 16-bit little-endian length and that many bytes. A
// truncated last message keeps what is there, so every input means something.
inline std::vector<Bytes> SplitMessages(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> messages;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    const std::size_t take = length < size - at ? length : size - at;
    messages.emplace_back(data + at, data + at + take);
    at += take;
  }
  return messages;
}

// The inverse of `SplitMessages`, for the seed generator.
inline Bytes JoinMessages(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& m : messages) {
    out.push_back(static_cast<std::uint8_t>(m.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace mervalox::fuzz
