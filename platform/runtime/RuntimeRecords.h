// The runtime's own records, under the runtime's component name.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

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

// A record's text put together in a buffer of fixed size, for the paths that run when memory is
// out (a catch handler on a thread's outermost frame): it never allocates, and cuts what does not fit.
class FixedText {
 public:
  FixedText() noexcept { text_[0] = '\0'; }
  FixedText& operator<<(std::string_view part) noexcept {
    const std::size_t taken = part.size() < kCapacity - size_ ? part.size() : kCapacity - size_;
    std::memcpy(text_ + size_, part.data(), taken);
    size_ += taken;
    text_[size_] = '\0';
    return *this;
  }
  const char* c_str() const noexcept { return text_; }

 private:
  static constexpr std::size_t kCapacity = 1023;
  char text_[kCapacity + 1];  // up to `size_`, then a NUL; the rest unwritten
  std::size_t size_ = 0;
};

// As RuntimeRecord, and never throws: should the diagnostics facility find no memory for the
// record, the record is lost and the caller goes on.
inline void RuntimeRecordNoThrow(kev_severity severity, const char* sourceFile, int line,
                                 const char* function, const char* text) noexcept {
  try {
    kev_sds_log(sourceFile, line, function, kRuntimeComponent,
                kev_sds_fatal(severity, kRuntimeMessageNumber, text));
  } catch (...) {
  }
}

inline void RuntimeFault(const char* sourceFile, int line, const char* function, const std::string& text) {
  RuntimeRecord(kev_error, sourceFile, line, function, text);
}

inline void RuntimeTrace(const char* sourceFile, int line, const char* function, const std::string& text) {
  if (trace_enabled(2) != 0)
    kev_trc_log(sourceFile, line, function, kRuntimeComponent, kev_trc_msg(text.c_str()));
}

}  // namespace quorl::ipc
