#pragma once

#include <string>

#include "quorl/diag/kev.h"

namespace quorl::ipc {

// The runtime's own records: a fault a peer or the system caused, or a trace of what it does.
inline constexpr std::int32_t kRuntimeMessageNumber = 11600;
inline constexpr const char* kRuntimeComponent = "MERVALOX";

inline void RuntimeFault(const char* sourceFile, int line, const char* function, const std::string& text) {
  kev_sds_log(sourceFile, line, function, kRuntimeComponent, kev_sds_fatal(1, kRuntimeMessageNumber, text.c_str()));
}

inline void RuntimeTrace(const char* sourceFile, int line, const char* function, const std::string& text) {
  if (trace_enabled(2) != 0)
    kev_trc_log(sourceFile, line, function, kRuntimeComponent, kev_trc_msg(text.c_str()));
}

}  // namespace quorl::ipc
