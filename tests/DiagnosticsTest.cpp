#include <gtest/gtest.h>

#include "quorl/diag/RecordCapture.h"
#include "quorl/diag/kev.h"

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
  EXPECT_EQ(quorl::diag::FormatRecord(records[0]), "FATAL MERVALOX 11504 src\\Thing:42 ns::Thing::Do: it broke");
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
