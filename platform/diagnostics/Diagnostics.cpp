// The diagnostics facility: the five plain functions records go through, where they are written
// (standard error, a file, nowhere) and the captures tests take of them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quorl/diag/RecordCapture.h"
#include "quorl/diag/kev.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace quorl::diag {
namespace {

// What a handle points at between its make and its log call.
struct PendingRecord {
  RecordKind kind;
  std::int32_t messageNumber;
  std::string text;
  kev_severity severity;
};

constexpr const char* kRecordsVariable = "MERVALOX_RECORDS";
constexpr const char* kToStandardError = "stderr";
constexpr const char* kNowhere = "off";
// The text of an entry trace, which the caller leaves empty.
constexpr const char* kEnteredText = "entered";

kev_severity SeverityOf(std::int32_t value) {
  switch (value) {
    case kev_error:
    case kev_warning:
    case kev_info:
      return static_cast<kev_severity>(value);
    default:
      return kev_fatal;
  }
}

const char* SeverityWord(const Record& record) {
  if (record.kind == RecordKind::Trace) return "TRACE";
  switch (record.severity) {
    case kev_error:
      return "ERROR";
    case kev_warning:
      return "WARNING";
    case kev_info:
      return "INFO";
    default:
      return "FATAL";
  }
}

// Where lines go when no capture is live; the file, if any, is opened at its first line.
struct Destination {
  std::mutex mutex;
  bool read = false;  // the setting was taken from the environment or a test
  std::string setting;
  std::FILE* file = nullptr;
  bool failed = false;  // the file could not be opened; lines go to standard error

  void Take(std::string value) {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    failed = false;
    setting = value.empty() ? kToStandardError : std::move(value);
    read = true;
  }

  // Takes the setting from the environment unless it was taken already; with `mutex` held.
  void ReadOnce() {
    if (read) return;
    const char* value = std::getenv(kRecordsVariable);
    Take(value != nullptr ? value : "");
  }

  void WriteLine(const std::string& line) {
    std::lock_guard lock(mutex);
    ReadOnce();
    if (setting == kNowhere) return;
    std::FILE* out = stderr;
    if (setting != kToStandardError && !failed) {
      if (file == nullptr) file = std::fopen(setting.c_str(), "a");
      if (file == nullptr) {
        failed = true;
        const std::string why = std::string("records cannot be appended to ") + setting + ": " +
                                std::strerror(errno) + "; writing them to standard error (fix " +
                                kRecordsVariable + ")\n";
        std::fwrite(why.data(), 1, why.size(), stderr);
      } else {
        out = file;
      }
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
};

Destination& TheDestination() {
  static Destination* destination = new Destination;  // outlives every static that may still write records
  return *destination;
}

// The facility's own record of a bad setting.
constexpr const char* kComponent = "QUORL_DIAG";
constexpr std::int32_t kSettingMessageNumber = 11700;
constexpr const char* kTraceLevelVariable = "MERVALOX_TRACE_LEVEL";
// Levels above it trace nothing more.
constexpr unsigned long kHighestLevel = 1000;

void Write(kev_handle handle, const char* sourceFile, std::int32_t line, const char* function,
           const char* component);

std::int32_t LevelFromEnvironment() {
  const char* value = std::getenv(kTraceLevelVariable);
  if (value == nullptr || *value == '\0') return 0;
  // Only digits: strtoul alone would also take leading blanks and a sign.
  const bool digits =
      std::all_of(value, value + std::strlen(value), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    const std::string text = std::string(kTraceLevelVariable) + "='" + value +
                             "' is not a whole number; using 0, no traces (fix or unset " +
                             kTraceLevelVariable + ")";
    Write(kev_sds_fatal(kev_warning, kSettingMessageNumber, text.c_str()), "diagnostics/Diagnostics",
          __LINE__, "quorl::diag::LevelFromEnvironment", kComponent);
    return 0;
  }
  errno = 0;
  const unsigned long level = std::strtoul(value, nullptr, 10);
  return static_cast<std::int32_t>(errno != 0 ? kHighestLevel : std::min(level, kHighestLevel));
}

std::atomic<std::int32_t>& Level() {
  static std::atomic<std::int32_t> level{LevelFromEnvironment()};
  return level;
}

struct Captures {
  std::mutex mutex;
  std::vector<RecordCapture*> live;
};

Captures& TheCaptures() {
  static Captures* captures = new Captures;  // outlives every static that may still write records
  return *captures;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::int64_t ThisProcess() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
}

void Write(kev_handle handle, const char* sourceFile, std::int32_t line, const char* function,
           const char* component) {
  if (handle == nullptr) return;
  PendingRecord* pending = static_cast<PendingRecord*>(handle);
  Record record{pending->kind, OrEmpty(component), pending->messageNumber,   OrEmpty(sourceFile),
                line,          OrEmpty(function),  std::move(pending->text), pending->severity};
  delete pending;

  Captures& captures = TheCaptures();
  {
    std::lock_guard lock(captures.mutex);
    if (!captures.live.empty()) {
      for (RecordCapture* capture : captures.live) capture->Add(record);
      return;
    }
  }
  std::string lineText = FormatRecordLine(record, std::chrono::system_clock::now(), ThisProcess());
  lineText += '\n';
  TheDestination().WriteLine(lineText);
}

}  // namespace

RecordCapture::RecordCapture() {
  Captures& captures = TheCaptures();
  std::lock_guard lock(captures.mutex);
  captures.live.push_back(this);
}

RecordCapture::~RecordCapture() {
  Captures& captures = TheCaptures();
  std::lock_guard lock(captures.mutex);
  captures.live.erase(std::find(captures.live.begin(), captures.live.end(), this));
}

std::vector<Record> RecordCapture::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> RecordCapture::Fatals() const {
  std::lock_guard lock(mutex_);
  std::vector<Record> fatals;
  for (const Record& record : records_)
    if (record.kind == RecordKind::Fatal) fatals.push_back(record);
  return fatals;
}

void RecordCapture::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void RecordCapture::Add(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

void SetTraceLevel(std::int32_t level) { Level().store(level); }
std::int32_t TraceLevel() { return Level().load(); }

std::string FormatRecord(const Record& record) {
  std::string line = SeverityWord(record);
  line += ' ';
  line += record.component;
  line += ' ';
  line += std::to_string(record.messageNumber);
  line += ' ';
  line += record.sourceFile;
  line += ':';
  line += std::to_string(record.line);
  line += ' ';
  line += record.function;
  line += ": ";
  line += record.kind == RecordKind::Trace && record.text.empty() ? kEnteredText : record.text;
  return line;
}

std::string FormatRecordLine(const Record& record, std::chrono::system_clock::time_point time,
                             std::int64_t processId) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
  const int milliseconds = static_cast<int>(sinceEpoch.count() - std::int64_t{seconds} * 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %lld ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds,
                static_cast<long long>(processId));
  return stamp + FormatRecord(record);
}

void SetRecordDestination(const std::string& setting) {
  Destination& destination = TheDestination();
  std::lock_guard lock(destination.mutex);
  destination.Take(setting);
}

std::string RecordDestination() {
  Destination& destination = TheDestination();
  std::lock_guard lock(destination.mutex);
  destination.ReadOnce();
  return destination.setting;
}

}  // namespace quorl::diag

using quorl::diag::PendingRecord;
using quorl::diag::RecordKind;

extern "C" {

std::int32_t trace_enabled(std::int32_t level) { return level <= quorl::diag::TraceLevel() ? 1 : 0; }

kev_handle kev_trc_msg(const char* text) {
  return new PendingRecord{RecordKind::Trace, 0, quorl::diag::OrEmpty(text), kev_info};
}

std::int32_t kev_trc_log(const char* sourceFile, std::int32_t line, const char* function,
                         const char* component, kev_handle message) {
  quorl::diag::Write(message, sourceFile, line, function, component);
  return 0;
}

kev_handle kev_sds_fatal(std::int32_t severity, std::int32_t messageNumber, const char* text) {
  return new PendingRecord{RecordKind::Fatal, messageNumber, quorl::diag::OrEmpty(text),
                           quorl::diag::SeverityOf(severity)};
}

std::int32_t kev_sds_log(const char* sourceFile, std::int32_t line, const char* function,
                         const char* component, kev_handle record) {
  quorl::diag::Write(record, sourceFile, line, function, component);
  return 0;
}
}
