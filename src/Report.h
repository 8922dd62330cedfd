#pragma once

#include <cstdint>
#include <string>

namespace quorl::iface::mervalox {

// Every fatal record of the library carries this message number.
inline constexpr std::int32_t kFatalMessageNumber = 11504;
// Traces on entry to the service entry points are written at this level.
inline constexpr std::int32_t kEntryTraceLevel = 2;

// Writes a fatal record of component "MERVALOX". `line` is that of the reporting statement;
// `sourceFile` and `function` name the reporting class and operation. Never throws.
void ReportFatal(const char* sourceFile, std::int32_t line, const char* function, const char* text);

// Writes an empty trace record of component "MERVALOX" when level-2 traces are enabled.
void ReportTrace(const char* sourceFile, std::int32_t line, const char* function);

}  // namespace quorl::iface::mervalox
