#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quorl/diag/Export.h"

namespace quorl::diag {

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
  std::vector<Record> Fatals() const;  // the fatal records only, in order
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

// The line a record is written as on standard error.
QUORL_DIAG_API std::string FormatRecord(const Record& record);

}  // namespace quorl::diag
