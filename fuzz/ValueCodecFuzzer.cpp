// Feeds arbitrary bytes to the plain value codecs. The first byte picks the codec; the rest is
// a stream decoded value after value until it is used up or refused. Every value read must
// encode back to the bytes it came from (a bool to its canonical byte), and a refusal must be
// the stream's or the text codec's own error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ValueCodec.h"
#include "quorl/ipc/RuntimeError.h"

namespace {

using namespace quorl::iface::mervalox;
using mervalox::fuzz::BytesOf;
using mervalox::fuzz::StreamOf;

template <typename T>
void DecodeAll(const StreamPtr& stream) {
  while (stream->Remaining() > 0) {
    const std::uint32_t start = stream->ReadOffset();
    T value{};
    try {
      value = ValueCodec<T>::Decode(stream, nullptr);
    } catch (const quorl::ipc::RuntimeError&) {
      return;  // a refusal, which is what bad input should get
    }
    const std::uint32_t consumed = stream->ReadOffset() - start;
    FUZZ_REQUIRE(consumed == static_cast<std::uint32_t>(ValueCodec<T>::SizeOf(value)));

    auto again = ByteStream::Create(static_cast<std::uint32_t>(ValueCodec<T>::SizeOf(value)));
    ValueCodec<T>::Encode(again, value, nullptr);
    FUZZ_REQUIRE(again->Size() == consumed);
    if constexpr (std::is_same_v<T, bool>) {
      FUZZ_REQUIRE(again->Data()[0] == (stream->Data()[start] != 0 ? 1 : 0));
    } else {
      FUZZ_REQUIRE(std::memcmp(again->Data(), stream->Data() + start, consumed) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto stream = StreamOf(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      DecodeAll<bool>(stream);
      break;
    case 1:
      DecodeAll<unsigned char>(stream);
      break;
    case 2:
      DecodeAll<int>(stream);
      break;
    case 3:
      DecodeAll<long long>(stream);
      break;
    case 4:
      DecodeAll<double>(stream);
      break;
    case 5:
      DecodeAll<std::string>(stream);
      break;
  }
  return 0;
}
