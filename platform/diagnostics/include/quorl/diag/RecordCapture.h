// What the diagnostics facility offers beyond its five functions: records as values, captures of
// them for tests, the trace level, where records go and the lines they are written as.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quorl/diag/Export.h"
#include "quorl/diag/kev.h"

namespace quorl::diag {

// A trace (kev_trc_log) or a record of a severity (kev_sds_log), whatever that severity is.
enum class RecordKind { Trace, Fatal };

// One record as the facility received it.
struct Record {
  RecordKind kind;
  std::string component;
  std::int32_t messageNumber;  // 0 for a trace
  std::string sourceFile;
  std::int32_t line;
  std::string function;
  std::string text;
  kev_severity severity = kev_fatal;  // of a record of kind Fatal; kev_info for a trace
};

// Collects every record written, on any thread, while it lives; records are then kept from
// standard error. Captures may nest: each live capture sees every record.
class QUORL_DIAG_API RecordCapture {
 public:
  RecordCapture();
  ~RecordCapture();
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  std::vector<Record> Records() const;
  std::vector<Record> Fatals() const;  // the records of kind Fatal (any severity), in order
  void Clear();

  // Called by the facility.
  void Add(const Record& record);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The level up to which traces are written. Starts from the MERVALOX_TRACE_LEVEL environment
// variable (0, no traces, when unset); tests may change it.
QUORL_DIAG_API void SetTraceLevel(std::int32_t level);
QUORL_DIAG_API std::int32_t TraceLevel();

// The line a record is written as: its severity word (FATAL, ERROR, WARNING, INFO; TRACE for a
// trace), component, message number, source file:line, function and text. A trace without text
// marks that its function was entered, and says so.
QUORL_DIAG_API std::string FormatRecord(const Record& record);

// The line a record is written as to a file or standard error, so that the lines of several
// processes appending to one file can be told apart and ordered: the time in UTC to the
// millisecond, the id of the process that wrote it, then FormatRecord's line:
//   2027-01-04T19:05:00.123Z 4242 WARNING QUORL_IPC 11600 runtime/stream/Settings:38 f: text
QUORL_DIAG_API std::string FormatRecordLine(const Record& record, std::chrono::system_clock::time_point time,
                                            std::int64_t processId);

// Where records go when no capture is live. Starts from the MERVALOX_RECORDS environment
// variable, read at the first record: "stderr" (and unset or empty) standard error, "off"
// nowhere, anything else the path of a file the lines are appended to (standard error, after one
// line that says why, when it cannot be opened). Tests may change it; a file is reopened then.
QUORL_DIAG_API void SetRecordDestination(const std::string& setting);
QUORL_DIAG_API std::string RecordDestination();

}  // namespace quorl::diag
