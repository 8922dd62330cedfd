#include "Report.h"

#include "Protocol.h"
#include "quorl/diag/kev.h"

namespace quorl::iface::mervalox {

void ReportFatal(const char* sourceFile, std::int32_t line, const char* function, const char* text) {
  kev_sds_log(sourceFile, line, function, ComponentName, kev_sds_fatal(1, kFatalMessageNumber, text));
}

void ReportTrace(const char* sourceFile, std::int32_t line, const char* function) {
  if (trace_enabled(kEntryTraceLevel) != 0)
    kev_trc_log(sourceFile, line, function, ComponentName, kev_trc_msg(""));
}

}  // namespace quorl::iface::mervalox
