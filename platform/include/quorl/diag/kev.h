// The diagnostics facility's C interface: trace records and records of a severity.
#pragma once

#include <cstdint>

#include "quorl/diag/Export.h"

// The diagnostics facility: trace records and records of a severity. Every text is
// NUL-terminated. The handles are opaque; each one made is handed to exactly one log call, which
// consumes it. All functions are safe to call from any thread. Where the records go is the
// facility's setting (MERVALOX_RECORDS: standard error, nowhere, or a file), not the caller's.
extern "C" {

typedef void* kev_handle;
// The severity that `kev_sds_fatal`'s first argument gives a record; the library writes kev_fatal.
enum kev_severity : std::int32_t { kev_fatal = 1, kev_error = 2, kev_warning = 3, kev_info = 4 };

// Non-zero when traces of `level` are written.
QUORL_DIAG_API std::int32_t trace_enabled(std::int32_t level);

// A trace message with `text`, for one `kev_trc_log`.
QUORL_DIAG_API kev_handle kev_trc_msg(const char* text);

// Writes a trace record and consumes `message`.
QUORL_DIAG_API std::int32_t kev_trc_log(const char* sourceFile, std::int32_t line, const char* function,
                                        const char* component, kev_handle message);

// A record of `severity` (a kev_severity; another value is written as fatal) and `messageNumber`
// with `text`, for one `kev_sds_log`.
QUORL_DIAG_API kev_handle kev_sds_fatal(std::int32_t severity, std::int32_t messageNumber, const char* text);

// Writes a record and consumes `record`. Never ends the process, whatever the severity.
QUORL_DIAG_API std::int32_t kev_sds_log(const char* sourceFile, std::int32_t line, const char* function,
                                        const char* component, kev_handle record);
}
