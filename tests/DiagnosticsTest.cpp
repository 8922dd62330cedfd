#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "quorl/diag/RecordCapture.h"
#include "quorl/diag/kev.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

using quorl::diag::RecordCapture;

using quorl::diag::RecordKind;

TEST(DiagnosticsTest, FatalRecordCarriesEveryField) {
  RecordCapture capture;
  kev_sds_log("src\\Thing", 42, "ns::Thing::Do", "MERVALOX", kev_sds_fatal(1, 11504, "it broke"));
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, RecordKind::Fatal);
  EXPECT_EQ(records[0].component, "MERVALOX");
  EXPECT_EQ(records[0].messageNumber, 11504);
  EXPECT_EQ(records[0].sourceFile, "src\\Thing");
  EXPECT_EQ(records[0].line, 42);
  EXPECT_EQ(records[0].function, "ns::Thing::Do");
  EXPECT_EQ(records[0].text, "it broke");
  EXPECT_EQ(quorl::diag::FormatRecord(records[0]),
            "FATAL MERVALOX 11504 src\\Thing:42 ns::Thing::Do: it broke");
}

TEST(DiagnosticsTest, EachSeverityIsWrittenAsItsWord) {
  struct Case {
    std::int32_t severity;
    const char* word;
  };
  const Case cases[] = {{kev_fatal, "FATAL"}, {kev_error, "ERROR"}, {kev_warning, "WARNING"},
                        {kev_info, "INFO"},   {0, "FATAL"},         {99, "FATAL"}};
  for (const Case& c : cases) {
    RecordCapture capture;
    kev_sds_log("runtime/X", 7, "f", "RUNTIME", kev_sds_fatal(c.severity, 11600, "it happened"));
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(quorl::diag::FormatRecord(records[0]),
              std::string(c.word) + " RUNTIME 11600 runtime/X:7 f: it happened")
        << "severity " << c.severity;
  }
}

TEST(DiagnosticsTest, ATraceWithoutTextSaysItsFunctionWasEntered) {
  RecordCapture capture;
  kev_trc_log("src\\A", 1, "ns::A::Connect", "MERVALOX", kev_trc_msg(""));
  kev_trc_log("src\\A", 2, "ns::A::Connect", "MERVALOX", kev_trc_msg("sent"));
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "");
  EXPECT_EQ(quorl::diag::FormatRecord(records[0]), "TRACE MERVALOX 0 src\\A:1 ns::A::Connect: entered");
  EXPECT_EQ(quorl::diag::FormatRecord(records[1]), "TRACE MERVALOX 0 src\\A:2 ns::A::Connect: sent");
}

// Restores the destination a test changed.
class RecordDestinationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    quorl::diag::SetRecordDestination(saved_);
    std::filesystem::remove(path_);
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  const std::string saved_ = quorl::diag::RecordDestination();
  const std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      // Random, not an address: test processes run at once, and without address randomisation
      // (as under ThreadSanitizer) they would share a name.
      ("mervalox-records-" + std::to_string(std::random_device{}()) + "-" +
       std::to_string(std::random_device{}()) + ".log");
};

TEST_F(RecordDestinationTest, AFileGetsEveryLineAppendedAndOffWritesNothing) {
  std::ofstream(path_) << "earlier line\n";
  quorl::diag::SetRecordDestination(path_.string());
  kev_sds_log("runtime/X", 1, "f", "RUNTIME", kev_sds_fatal(kev_warning, 11600, "peer refused"));
  kev_sds_log("runtime/X", 2, "f", "RUNTIME", kev_sds_fatal(kev_fatal, 11600, "broken"));
  // Each line leads with its time and this process's id; the rest is the record as formatted.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )" + std::to_string(getpid()) + " ");
  EXPECT_EQ(std::regex_replace(Read(path_), line, ""),
            "earlier line\nWARNING RUNTIME 11600 runtime/X:1 f: peer refused\nFATAL RUNTIME 11600 "
            "runtime/X:2 f: broken\n");

  quorl::diag::SetRecordDestination("off");
  kev_sds_log("runtime/X", 3, "f", "RUNTIME", kev_sds_fatal(kev_fatal, 11600, "unheard"));
  EXPECT_EQ(Read(path_).find("unheard"), std::string::npos);
  EXPECT_EQ(quorl::diag::RecordDestination(), "off");
  quorl::diag::SetRecordDestination("");
  EXPECT_EQ(quorl::diag::RecordDestination(), "stderr");
}

TEST_F(RecordDestinationTest, AFileThatCannotBeOpenedLeavesTheRecordsOnStandardError) {
  quorl::diag::SetRecordDestination((path_ / "no-such-directory" / "x.log").string());
  ::testing::internal::CaptureStderr();
  kev_sds_log("runtime/X", 1, "f", "RUNTIME", kev_sds_fatal(kev_error, 11600, "still heard"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("records cannot be appended to "), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR RUNTIME 11600 runtime/X:1 f: still heard\n"), std::string::npos) << err;
}

TEST(DiagnosticsTest, ARecordLineLeadsWithItsUtcTimeToTheMillisecondAndItsProcess) {
  const quorl::diag::Record record{RecordKind::Fatal, "RUNTIME",  11600, "runtime/X", 7, "f",
                                   "it happened",     kev_warning};
  struct Case {
    std::int64_t millisecondsSinceEpoch;
    const char* stamp;
  };
  const Case cases[] = {{0, "1970-01-01T00:00:00.000Z"},
                        {1798571100007, "2026-12-29T19:05:00.007Z"},
                        {951782399999, "2000-02-28T23:59:59.999Z"}};
  for (const Case& c : cases) {
    const std::chrono::system_clock::time_point time{std::chrono::milliseconds(c.millisecondsSinceEpoch)};
    EXPECT_EQ(quorl::diag::FormatRecordLine(record, time, 4242),
              std::string(c.stamp) + " 4242 WARNING RUNTIME 11600 runtime/X:7 f: it happened");
  }
}

TEST(DiagnosticsTest, TracesFollowTheLevel) {
  const auto saved = quorl::diag::TraceLevel();
  quorl::diag::SetTraceLevel(0);
  EXPECT_EQ(trace_enabled(2), 0);
  quorl::diag::SetTraceLevel(2);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
  quorl::diag::SetTraceLevel(saved);
}

TEST(DiagnosticsTest, NestedCapturesEachSeeEveryRecord) {
  RecordCapture outer;
  {
    RecordCapture inner;
    kev_trc_log("src\\A", 1, "f", "MERVALOX", kev_trc_msg(""));
    EXPECT_EQ(inner.Records().size(), 1u);
  }
  kev_sds_log("src\\A", 2, "f", "MERVALOX", kev_sds_fatal(1, 11504, "x"));
  EXPECT_EQ(outer.Records().size(), 2u);
  EXPECT_EQ(outer.Fatals().size(), 1u);
}

TEST(DiagnosticsTest, FatalRecordDoesNotEndTheProcess) {
  // Written to standard error with no capture live; the test goes on.
  kev_sds_log("src\\A", 3, "f", "MERVALOX", kev_sds_fatal(1, 11504, "survivable"));
  SUCCEED();
}

}  // namespace
