// The trace records of MERVALOX_FRAME_TRACE: one per frame sent or received.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "../RuntimeRecords.h"
#include "quorl/ipc/ByteStream.h"

namespace quorl::ipc::stream {

// Direction, call id, object id, method id (from a request's first bytes) and size.
inline void TraceFrame(const char* direction, std::uint64_t callId, std::int32_t objectId,
                       std::int32_t methodId, std::size_t size) {
  kev_trc_log("runtime/stream/FrameTrace", __LINE__, "quorl::ipc::stream::TraceFrame", kRuntimeComponent,
              kev_trc_msg((std::string(direction) + " call " + std::to_string(callId) + " object " +
                           std::to_string(objectId) + " method " + std::to_string(methodId) + " size " +
                           std::to_string(size))
                              .c_str()));
}

// The object id and method id at the front of a request, or -1 where it is too short.
inline void RequestIds(const ByteStream* request, std::int32_t& objectId, std::int32_t& methodId) {
  objectId = methodId = -1;
  if (request == nullptr) return;
  const std::uint8_t* bytes = request->Data();
  if (request->Size() >= 4) std::memcpy(&objectId, bytes, 4);
  if (request->Size() >= 9) std::memcpy(&methodId, bytes + 5, 4);
}

}  // namespace quorl::ipc::stream
