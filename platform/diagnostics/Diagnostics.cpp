#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorl/diag/RecordCapture.h"
#include "quorl/diag/kev.h"

namespace quorl::diag {
namespace {

// What a handle points at between its make and its log call.
struct PendingRecord {
  RecordKind kind;
  std::int32_t messageNumber;
  std::string text;
};

std::int32_t LevelFromEnvironment() {
  const char* value = std::getenv("MERVALOX_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  long level = std::strtol(value, &end, 10);
  if (*end != '\0' || level < 0) return 0;
  return static_cast<std::int32_t>(std::min<long>(level, 1000));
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

void Write(kev_handle handle, const char* sourceFile, std::int32_t line, const char* function,
           const char* component) {
  if (handle == nullptr) return;
  PendingRecord* pending = static_cast<PendingRecord*>(handle);
  Record record{pending->kind,       OrEmpty(component), pending->messageNumber, OrEmpty(sourceFile),
                line,                OrEmpty(function),  std::move(pending->text)};
  delete pending;

  Captures& captures = TheCaptures();
  {
    std::lock_guard lock(captures.mutex);
    if (!captures.live.empty()) {
      for (RecordCapture* capture : captures.live) capture->Add(record);
      return;
    }
  }
  std::string lineText = FormatRecord(record);
  lineText += '\n';
  std::fwrite(lineText.data(), 1, lineText.size(), stderr);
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
  std::string line = record.kind == RecordKind::Fatal ? "FATAL " : "TRACE ";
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
  line += record.text;
  return line;
}

}  // namespace quorl::diag

using quorl::diag::PendingRecord;
using quorl::diag::RecordKind;

extern "C" {

std::int32_t trace_enabled(std::int32_t level) { return level <= quorl::diag::TraceLevel() ? 1 : 0; }

kev_handle kev_trc_msg(const char* text) {
  return new PendingRecord{RecordKind::Trace, 0, quorl::diag::OrEmpty(text)};
}

std::int32_t kev_trc_log(const char* sourceFile, std::int32_t line, const char* function,
                         const char* component, kev_handle message) {
  quorl::diag::Write(message, sourceFile, line, function, component);
  return 0;
}

kev_handle kev_sds_fatal(std::int32_t /*severity*/, std::int32_t messageNumber, const char* text) {
  return new PendingRecord{RecordKind::Fatal, messageNumber, quorl::diag::OrEmpty(text)};
}

std::int32_t kev_sds_log(const char* sourceFile, std::int32_t line, const char* function,
                         const char* component, kev_handle record) {
  quorl::diag::Write(record, sourceFile, line, function, component);
  return 0;
}
}
