#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "ValueCodec.h"

namespace quorl::iface::mervalox {

// The service name given to the runtime, and the component tag of every record of the library.
inline constexpr char ComponentName[] = "MERVALOX";
// The name under which connections number this library's module; proxies ask for its id.
inline constexpr char kModuleName[] = "mervalox";

// Method ids: one numbering for both interfaces. A stub serves only the ids of its own interface.
namespace MethodId {
inline constexpr std::int32_t kConnect = 0;
inline constexpr std::int32_t kServerRelease = 1;
inline constexpr std::int32_t kServerAddRef = 2;
inline constexpr std::int32_t kRegisterEncoderClient = 3;
inline constexpr std::int32_t kSessionRelease = 4;
inline constexpr std::int32_t kSessionAddRef = 5;
inline constexpr std::int32_t kEncodeTicket = 6;
}  // namespace MethodId

// Object ids. `CONNECT` addresses the root object; a reference that has no wire form travels as
// an id no stub can have, which the runtime refuses to make a proxy for.
inline constexpr std::int32_t kRootObjectId = 0;
inline constexpr std::int32_t kNoObjectId = -1;
// A reference to either interface is its object id.
inline constexpr std::int32_t kReferenceSize = ValueCodec<int>::kSize;

// Request header, at the start of every request: objectId (int), moduleId (unsigned char),
// methodId (int), then the body. A reply has no header.
inline constexpr std::int32_t kRequestHeaderSize =
    ValueCodec<int>::kSize + ValueCodec<unsigned char>::kSize + ValueCodec<int>::kSize;
static_assert(kRequestHeaderSize == 9, "peers read the body at offset 9");

inline void WriteRequestHeader(const StreamPtr& request, std::int32_t objectId, std::uint8_t moduleId,
                               std::int32_t methodId, const HandlerPtr& handler) {
  ValueCodec<int>::Encode(request, objectId, handler);
  ValueCodec<unsigned char>::Encode(request, moduleId, handler);
  ValueCodec<int>::Encode(request, methodId, handler);
}

[[noreturn]] void RefuseMessageSize(std::int64_t total);

// The size of a message made of fields of `fieldSizes` bytes. Throws `std::length_error` when
// the sum has no 32-bit size, so a huge argument is refused before anything is allocated.
// Inline: every call sizes its messages with it.
inline std::int32_t MessageSize(std::initializer_list<std::int32_t> fieldSizes) {
  std::int64_t total = 0;
  for (std::int32_t size : fieldSizes) total += size;
  if (total > std::numeric_limits<std::int32_t>::max()) [[unlikely]]
    RefuseMessageSize(total);
  return static_cast<std::int32_t>(total);
}

}  // namespace quorl::iface::mervalox
