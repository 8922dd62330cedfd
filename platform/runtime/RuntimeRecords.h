// The runtime's own records, under the runtime's component name.
#pragma once

#include <string>

#include "quorl/diag/kev.h"

namespace quorl::ipc {

inline constexpr std::int32_t kRuntimeMessageNumber = 11600;
inline constexpr const char* kRuntimeComponent = "QUORL_IPC";

// A condition a peer or the system caused, with its severity: kev_error for what fails a call or
// a connection the user asked for, kev_warning for a peer that was refused or dropped while the
// rest goes on, kev_info for routine conditions.
inline void RuntimeRecord(kev_severity severity, const char* sourceFile, int line, const char* function,
                          const std::string& text) {
  kev_sds_log(sourceFile, line, function, kRuntimeComponent,
              kev_sds_fatal(severity, kRuntimeMessageNumber, text.c_str()));
}

inline void RuntimeFault(const char* sourceFile, int line, const char* function, const std::string& text) {
  RuntimeRecord(kev_error, sourceFile, line, function, text);
}

inline void RuntimeTrace(const char* sourceFile, int line, const char* function, const std::string& text) {
  if (trace_enabled(2) != 0)
    kev_trc_log(sourceFile, line, function, kRuntimeComponent, kev_trc_msg(text.c_str()));
}

}  // namespace quorl::ipc
