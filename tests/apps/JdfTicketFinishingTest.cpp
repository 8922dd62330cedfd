// Finishing settings that each make sense but not together, and the values no finisher takes.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "JdfSchema.h"
#include "JdfTicketChecker.h"
#include "JdfTicketEncoder.h"
#include "TicketJobs.h"

namespace {

using mervalox::testing::CheckTicket;
using mervalox::testing::ExampleEncoder;
using mervalox::testing::ExampleTicket;
using mervalox::testing::FindTicketJob;
using mervalox::testing::JdfSchemaFile;
using mervalox::testing::TicketJobs;
using mervalox::testing::VersionProblems;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

struct Refused {
  const char* name;
  std::function<void(TicketSettings&)> settings;
  std::string reason;
};

void ExpectRefusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    TicketSettings settings;
    c.settings(settings);
    std::string out;
    EXPECT_FALSE(ExampleEncoder().Encode("report.pdf", settings, out)) << c.name;
    EXPECT_EQ(out, c.reason) << c.name;
    EXPECT_EQ(mervalox::apps::CheckTicketSettings("report.pdf", settings).value_or("(accepted)"), c.reason)
        << c.name;
  }
}

// Jobs no finisher can do: more than its machines take, or on stock they would ruin.
TEST(JdfTicketFinishingTest, RefusesJobsNoFinisherCanDo) {
  ExpectRefusals({
      {"ISO four holes on a small label sheet",
       [](TicketSettings& s) {
         s.media.widthPoints = 72;
         s.media.heightPoints = 144;
         s.holes = HolePattern::Iso4;
       },
       "iso-4 holes need a binding edge of at least 738 points, but this sheet's longer edge is 144; "
       "choose a larger sheet or another pattern"},
      {"US three holes on A5",
       [](TicketSettings& s) {
         s.media.sizeName = "A5";
         s.holes = HolePattern::Us3;
       },
       "us-3 holes need a binding edge of at least 669 points, but this sheet's longer edge is 595.276; "
       "choose a larger sheet or another pattern"},
      {"labels punched",
       [](TicketSettings& s) {
         s.media.mediaType = "labels";
         s.holes = HolePattern::Iso2;
       },
       "media type 'labels' cannot be punched; leave out the holes"},
      {"envelopes folded",
       [](TicketSettings& s) {
         s.media.mediaType = "envelope";
         s.fold = Fold::Half;
       },
       "media type 'envelope' cannot be folded; leave out the fold"},
      {"transparencies punched",
       [](TicketSettings& s) {
         s.media.mediaType = "transparency";
         s.holes = HolePattern::Us3;
         s.media.sizeName = "Letter";
       },
       "media type 'transparency' cannot be punched; leave out the holes"},
      {"a 200-page saddle-stitched booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.pageRanges = "1-200";
       },
       "a saddle-stitched booklet of 200 pages would be 50 sheets folded together; a saddle stitcher folds "
       "at most 25 (100 pages): split the job into booklets of at most that"},
      {"a stapled set of 1,000 sheets",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.pageRanges = "1-1000";
       },
       "a staple holds at most 100 sheets, but page range '1-1000' prints on 1000; staple fewer pages, or "
       "print on both sides"},
      {"an insert past the pages printed",
       [](TicketSettings& s) {
         s.pageRanges = "1-4";
         s.insertPages = "9";
       },
       "insert page 9 is past the 4 pages printed; insert pages count the pages printed, from 1"},
      {"inserts running past the pages printed",
       [](TicketSettings& s) {
         s.pageRanges = "3-8";
         s.insertPages = "5-7";
       },
       "insert page 7 is past the 6 pages printed; insert pages count the pages printed, from 1"},
  });
}

// What cannot be perfect-bound, with the reason.
TEST(JdfTicketFinishingTest, RefusesWhatCannotBePerfectBound) {
  const auto book = [](TicketSettings& s) {
    s.perfectBound = true;
    s.sides = Sides::TwoSidedLongEdge;
    s.cover = CoverPrinting::OutsideOnly;
  };
  using mervalox::apps::kPerfectBoundFolded;
  ExpectRefusals({
      {"and a booklet",
       [&](TicketSettings& s) {
         book(s);
         s.booklet = true;
         s.sides = Sides::TwoSidedShortEdge;
       },
       std::string(mervalox::apps::kPerfectBoundSaddle)},
      {"and stapled",
       [&](TicketSettings& s) {
         book(s);
         s.staple = StaplePosition::TopLeft;
       },
       std::string(mervalox::apps::kPerfectBoundStapled)},
      {"and folded",
       [&](TicketSettings& s) {
         book(s);
         s.fold = Fold::Half;
       },
       std::string(kPerfectBoundFolded)},
      {"and punched",
       [&](TicketSettings& s) {
         book(s);
         s.holes = HolePattern::Iso2;
       },
       std::string(mervalox::apps::kPerfectBoundHoles)},
      {"N-up",
       [&](TicketSettings& s) {
         book(s);
         s.numberUp = 2;
       },
       std::string(mervalox::apps::kPerfectBoundNumberUp)},
      {"one-sided",
       [&](TicketSettings& s) {
         book(s);
         s.sides = Sides::OneSided;
       },
       std::string(mervalox::apps::kPerfectBoundOneSided)},
      {"without a cover",
       [&](TicketSettings& s) {
         book(s);
         s.cover = CoverPrinting::None;
       },
       std::string(mervalox::apps::kPerfectBoundWithoutCover)},
      {"too few pages",
       [&](TicketSettings& s) {
         book(s);
         s.cover = CoverPrinting::Blank;
         s.pageRanges = "1-12";
       },
       "a perfect-bound book needs a block of at least 20 sheets for the glue to hold (40 pages), but page "
       "range '1-12' selects 12; staple it or make it a booklet instead"},
      {"a spine without the binding", [](TicketSettings& s) { s.spineWidthPoints = 10; },
       std::string(mervalox::apps::kSpineWithoutPerfectBinding)},
      {"a spine too thin",
       [&](TicketSettings& s) {
         book(s);
         s.spineWidthPoints = 1;
       },
       "the spine width 1 is out of range: 0 or 6 to 216 points"},
      {"labels",
       [&](TicketSettings& s) {
         book(s);
         s.cover = CoverPrinting::Blank;
         s.media.mediaType = "labels";
       },
       "media type 'labels' prints on one side only; a two-sided job or a booklet cannot use it"},
  });
}

// What the finisher can do is done, however the user put it.
TEST(JdfTicketFinishingTest, TakesWhatAFinisherCanDo) {
  const std::vector<std::pair<const char*, std::function<void(TicketSettings&)>>> cases = {
      {"a stapled set of 100 sheets on both sides",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.sides = Sides::TwoSidedLongEdge;
         s.pageRanges = "1-200";
       }},
      {"a 100-page booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.pageRanges = "1-100";
       }},
      {"ISO four holes on A4", [](TicketSettings& s) { s.holes = HolePattern::Iso4; }},
      {"an insert on the last page printed",
       [](TicketSettings& s) {
         s.pageRanges = "3-8";
         s.insertPages = "6";
       }},
      {"a deadline to the millisecond, with an offset",
       [](TicketSettings& s) { s.deadline = "2027-01-15T18:00:00.125+01:00"; }},
      {"a finished size given turned",
       [](TicketSettings& s) {
         s.finishedWidthPoints = 800;
         s.finishedHeightPoints = 500;
       }},
  };
  for (const auto& [name, change] : cases) {
    TicketSettings settings;
    change(settings);
    std::string out;
    EXPECT_TRUE(ExampleEncoder().Encode("report.pdf", settings, out)) << name << ": " << out;
  }
}

TEST(JdfTicketFinishingTest, RefusesNumberUpItCannotLayOut) {
  ExpectRefusals({
      {"N-up with a booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.numberUp = 2;
       },
       std::string(mervalox::apps::kNumberUpBooklet)},
      {"3 up", [](TicketSettings& s) { s.numberUp = 3; },
       "number up 3 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {"0 up", [](TicketSettings& s) { s.numberUp = 0; },
       "number up 0 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {"an order from another version",
       [](TicketSettings& s) {
         s.numberUp = 4;
         s.numberUpOrder = static_cast<NUpOrder>(9);
       },
       "number-up order 9 is not a known value"},
  });
}

TEST(JdfTicketFinishingTest, RefusesHolesWhereNoEdgeTakesThem) {
  ExpectRefusals({
      {"holes through a saddle-stitched spine",
       [](TicketSettings& s) {
         s.booklet = true;
         s.holes = HolePattern::Iso2;
       },
       std::string(mervalox::apps::kHolesBooklet)},
      {"holes in a folded sheet",
       [](TicketSettings& s) {
         s.fold = Fold::Half;
         s.holes = HolePattern::Us3;
       },
       std::string(mervalox::apps::kHolesFolded)},
      {"a pattern from another version", [](TicketSettings& s) { s.holes = static_cast<HolePattern>(40); },
       "hole pattern 40 is not a known value"},
  });
}

TEST(JdfTicketFinishingTest, RefusesAFoldThatCollidesWithTheStitching) {
  ExpectRefusals({
      {"a fold of a booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.fold = Fold::Half;
       },
       std::string(mervalox::apps::kFoldBooklet)},
      {"a fold across two staples on a portrait sheet's long edge",
       [](TicketSettings& s) {
         s.fold = Fold::Letter;
         s.staple = StaplePosition::DualLeft;
       },
       std::string(mervalox::apps::kFoldAcrossStaples)},
      {"a fold across two staples on a landscape sheet's long edge",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.fold = Fold::Z;
         s.staple = StaplePosition::DualTop;
       },
       std::string(mervalox::apps::kFoldAcrossStaples)},
      {"a fold from another version", [](TicketSettings& s) { s.fold = static_cast<Fold>(7); },
       "fold 7 is not a known value"},
  });
}

TEST(JdfTicketFinishingTest, RefusesWhoAndWhenItCannotState) {
  ExpectRefusals({
      {"a deadline without a zone", [](TicketSettings& s) { s.deadline = "2027-03-01T17:00:00"; },
       "deadline '2027-03-01T17:00:00' is not a time as in 2027-01-15T17:00:00Z or "
       "2027-01-15T18:00:00+01:00"},
      {"a day no month has", [](TicketSettings& s) { s.deadline = "2027-02-29T17:00:00Z"; },
       "deadline '2027-02-29T17:00:00Z' is not a time as in 2027-01-15T17:00:00Z or "
       "2027-01-15T18:00:00+01:00"},
      {"an hour past the day", [](TicketSettings& s) { s.deadline = "2027-02-01T24:00:00Z"; },
       "deadline '2027-02-01T24:00:00Z' is not a time as in 2027-01-15T17:00:00Z or "
       "2027-01-15T18:00:00+01:00"},
      {"year 0, which XML Schema lacks", [](TicketSettings& s) { s.deadline = "0000-02-01T10:00:00Z"; },
       "deadline '0000-02-01T10:00:00Z' is not a time as in 2027-01-15T17:00:00Z or "
       "2027-01-15T18:00:00+01:00"},
      {"an offset past 14 hours", [](TicketSettings& s) { s.deadline = "2027-02-01T10:00:00+14:30"; },
       "deadline '2027-02-01T10:00:00+14:30' is not a time as in 2027-01-15T17:00:00Z or "
       "2027-01-15T18:00:00+01:00"},
      {"a date alone", [](TicketSettings& s) { s.deadline = "2027-02-01"; },
       "deadline '2027-02-01' is not a time as in 2027-01-15T17:00:00Z or 2027-01-15T18:00:00+01:00"},
      {"a priority past 100", [](TicketSettings& s) { s.priority = 101; },
       "priority 101 is not one of 0 (lowest) to 100 (most urgent)"},
      {"a negative priority", [](TicketSettings& s) { s.priority = -1; },
       "priority -1 is not one of 0 (lowest) to 100 (most urgent)"},
      {"a customer job id too long", [](TicketSettings& s) { s.customerJobId = std::string(64, 'x'); },
       "the customer job id is 64 characters long; at most 63 fit a ticket"},
      {"a customer name that reorders itself",
       [](TicketSettings& s) { s.customerName = "Acme \xE2\x80\xAE"; },
       "the customer name holds the bidirectional control U+202E (at byte 5), " +
           std::string(mervalox::apps::kBidiControlInName)},
      {"a note XML cannot carry", [](TicketSettings& s) { s.operatorNote = "call\x01"; },
       "the operator note holds the control character U+1, which XML cannot carry (at byte 4)"},
  });
}

TEST(JdfTicketFinishingTest, RefusesACoverOrInsertsThePressCannotPlace) {
  using mervalox::apps::kCoverNumberUp;
  const auto stapledCover = [](TicketSettings& s) {
    s.staple = StaplePosition::TopLeft;
    s.sides = Sides::TwoSidedLongEdge;
    s.cover = CoverPrinting::BothSides;
  };
  ExpectRefusals({
      {"a cover without a booklet or stapled set",
       [](TicketSettings& s) { s.cover = CoverPrinting::BothSides; },
       std::string(mervalox::apps::kCoverUnbound)},
      {"a cover of a one-sided stapled set",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.cover = CoverPrinting::OutsideOnly;
       },
       std::string(mervalox::apps::kCoverOneSided)},
      {"a cover with N-up",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.numberUp = 2;
       },
       std::string(kCoverNumberUp)},
      {"a cover with page ranges",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.pageRanges = "1-8";
       },
       std::string(mervalox::apps::kCoverPageRanges)},
      {"a cover stock and no cover",
       [](TicketSettings& s) {
         s.coverStock = {"cover", 250};
       },
       std::string(mervalox::apps::kCoverStockWithoutCover)},
      {"a transparency cover printed on both sides",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.coverStock = {"transparency", 0};
       },
       "cover media type 'transparency' prints on one side only, but a stapled set's cover printed needs "
       "both; choose another stock"},
      {"a transparency booklet cover printed on both sides",
       [](TicketSettings& s) {
         s.booklet = true;
         s.cover = CoverPrinting::BothSides;
         s.coverStock = {"transparency", 0};
       },
       "cover media type 'transparency' prints on one side only, but a cover printed on both sides needs "
       "both; choose another stock"},
      {"a label cover stapled",
       [](TicketSettings& s) {
         s.booklet = true;
         s.cover = CoverPrinting::Blank;
         s.coverStock = {"labels", 0};
       },
       "cover media type 'labels' cannot be stapled; choose another stock"},
      {"tabs as a booklet's cover",
       [](TicketSettings& s) {
         s.booklet = true;
         s.cover = CoverPrinting::BothSides;
         s.coverStock = {"tabs", 0};
       },
       "cover media type 'tabs' cannot be folded into a booklet; choose another stock"},
      {"transparent inserts in a two-sided job",
       [](TicketSettings& s) {
         s.sides = Sides::TwoSidedLongEdge;
         s.insertPages = "5-6";
         s.insertStock = {"transparency", 0};
       },
       "insert media type 'transparency' prints on one side only; a two-sided job cannot use it"},
      {"label inserts stapled",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.insertPages = "3";
         s.insertStock = {"labels", 0};
       },
       "insert media type 'labels' cannot be stapled; choose another stock"},
      {"a cover from another version",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.cover = static_cast<CoverPrinting>(8);
       },
       "cover 8 is not a known value"},
      {"an insert stock and no pages",
       [](TicketSettings& s) {
         s.insertStock = {"tabs", 0};
       },
       std::string(mervalox::apps::kInsertStockWithoutPages)},
      {"inserts in a booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.insertPages = "5-8";
       },
       std::string(mervalox::apps::kInsertsInBooklet)},
      {"inserts with N-up",
       [](TicketSettings& s) {
         s.numberUp = 4;
         s.insertPages = "3";
       },
       std::string(mervalox::apps::kInsertsNumberUp)},
      {"a single insert page printed two-sided",
       [](TicketSettings& s) {
         s.sides = Sides::TwoSidedLongEdge;
         s.insertPages = "5";
       },
       "insert pages '5' are not whole sheets: printed on both sides, a sheet carries pages 5-6 here" +
           std::string(mervalox::apps::kInsertsNotWholeSheets)},
      {"an insert sheet starting on an even page",
       [](TicketSettings& s) {
         s.sides = Sides::TwoSidedShortEdge;
         s.insertPages = "4-5";
       },
       "insert pages '4-5' are not whole sheets: printed on both sides, a sheet carries pages 3-4 here" +
           std::string(mervalox::apps::kInsertsNotWholeSheets)},
      {"an insert sheet past a cover printed outside only",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.cover = CoverPrinting::OutsideOnly;
         s.insertPages = "5-6";
       },
       "insert pages '5-6' are not whole sheets: printed on both sides, a sheet carries pages 4-5 here" +
           std::string(mervalox::apps::kInsertsNotWholeSheets)},
      {"an insert on the cover",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.insertPages = "2-3";
       },
       "insert page 2" + std::string(mervalox::apps::kInsertOnTheCover)},
      {"inserts to the end of a covered set",
       [&](TicketSettings& s) {
         stapledCover(s);
         s.insertPages = "5-";
       },
       std::string(mervalox::apps::kInsertsIntoTheCover)},
      {"insert pages that do not parse", [](TicketSettings& s) { s.insertPages = "5,x"; },
       "page range '5,x' does not parse; write it as in 1-3,7,10-12"},
  });
}

// The finishing uses nothing newer than 1.3, as the document says; TrimCover is what 1.2 lacks.
TEST(JdfTicketFinishingTest, EveryTicketIsAlsoOneOfJdf13) {
  const auto schema = JdfSchemaFile();
  if (!schema) GTEST_SKIP() << "no JDF schema (set MERVALOX_JDF_SCHEMA_DIR) or no xmllint";
  const auto stating = [&](std::string jdf, const char* version) {
    jdf.replace(jdf.find("Version=\"1.4\""), 13, std::string("Version=\"") + version + "\"");
    return VersionProblems(jdf, schema->parent_path());
  };
  for (const auto& job : TicketJobs())
    EXPECT_EQ(stating(ExampleTicket(job), "1.3"), std::vector<std::string>()) << job.name;
  const std::vector<std::string> older =
      stating(ExampleTicket(*FindTicketJob("booklet-with-a-cover-face-trimmed")), "1.2");
  EXPECT_NE(std::find(older.begin(), older.end(), "TrimmingParams @TrimCover is not in JDF 1.2"), older.end())
      << ::testing::PrintToString(older);
}

// The checks of the finishing the checker learned must see each fault; each row breaks a good
// ticket of a realistic job once.
TEST(JdfTicketFinishingTest, TheChecksSeeEachFaultOfTheFinishing) {
  struct Fault {
    const char* job;
    const char* breaking;  // the XPath of the node to change
    const char* attribute;
    const char* value;  // nullptr: the node is removed
    const char* problem;
  };
  const std::vector<Fault> faults = {
      {"us-3-holes-stapled", "//HoleMakingParamsLink", nullptr, nullptr,
       "HoleMaking (process 5) has no HoleMakingParams input"},
      {"us-3-holes-stapled", "//HoleMakingParamsLink", "rRef", "t20261223T141530Z_3f9a2c1d7b4e8a60_stitch",
       "HoleMakingParamsLink names t20261223T141530Z_3f9a2c1d7b4e8a60_stitch, a StitchingParams"},
      {"for-a-customer-by-a-deadline", "//NodeInfoLink", "CombinedProcessIndex", "4",
       "NodeInfoLink names process 4, but NodeInfo belongs to the whole node"},
      {"for-a-customer-by-a-deadline", "//CustomerInfoLink", nullptr, nullptr,
       "CustomerInfo t20261223T141530Z_3f9a2c1d7b4e8a60_customer has no link"},
      {"booklet-with-a-cover-printed-both-sides", "//MediaLink[2]", nullptr, nullptr,
       "Media t20261223T141530Z_3f9a2c1d7b4e8a60_cover has no link"},
      {"booklet-with-a-cover-printed-both-sides", "//DigitalPrintingParams/DigitalPrintingParams/MediaRef",
       "rRef", "t20261223T141530Z_3f9a2c1d7b4e8a60_fold",
       "MediaRef names t20261223T141530Z_3f9a2c1d7b4e8a60_fold, a FoldingParams"},
      {"booklet-a5-face-trimmed", "//MediaRef", "rRef", "t20261223T141530Z_3f9a2c1d7b4e8a60_dpp",
       "MediaRef names t20261223T141530Z_3f9a2c1d7b4e8a60_dpp, a DigitalPrintingParams"},
      {"booklet-a5-face-trimmed", "//TrimmingParamsLink", nullptr, nullptr,
       "Trimming (process 7) has no TrimmingParams input"},
      {"booklet-a5-face-trimmed", "//ComponentLink[@Usage='Output' and @Amount]", "CombinedProcessIndex", "6",
       "Trimming (process 7) makes no Component"},
      {"booklet-a5-face-trimmed", "//ComponentLink[@Usage='Input' and @CombinedProcessIndex='7']", nullptr,
       nullptr, "Trimming (process 7) has no Component input"},
  };
  for (const Fault& fault : faults) {
    const std::string good = ExampleTicket(*FindTicketJob(fault.job));
    ASSERT_EQ(CheckTicket(good), std::vector<std::string>()) << fault.job;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(good.c_str()));
    pugi::xml_node node = doc.select_node(fault.breaking).node();
    ASSERT_TRUE(node) << fault.breaking;
    if (fault.value == nullptr)
      node.parent().remove_child(node);
    else if (pugi::xml_attribute attribute = node.attribute(fault.attribute))
      attribute = fault.value;
    else
      node.append_attribute(fault.attribute) = fault.value;
    std::ostringstream broken;
    doc.save(broken);
    const std::vector<std::string> problems = CheckTicket(broken.str());
    EXPECT_NE(std::find(problems.begin(), problems.end(), fault.problem), problems.end())
        << fault.breaking << ": got " << ::testing::PrintToString(problems);
  }
}

// The finished size is cut from the product the finishing before it makes: a sheet, or half a
// sheet for a booklet.
TEST(JdfTicketFinishingTest, RefusesATrimItCannotCut) {
  const auto a5 = [](TicketSettings& s) {
    s.finishedWidthPoints = 419.528;
    s.finishedHeightPoints = 595.276;
  };
  ExpectRefusals({
      {"a finished size past the sheet",
       [](TicketSettings& s) {
         s.finishedWidthPoints = 600;
         s.finishedHeightPoints = 800;
       },
       "the finished size 600 x 800 is larger than the 595.276 x 841.89 sheet it is trimmed from; a trim "
       "cannot be less than zero"},
      {"an A4 finished booklet of A4 sheets",
       [](TicketSettings& s) {
         s.booklet = true;
         s.finishedWidthPoints = 595.276;
         s.finishedHeightPoints = 841.89;
       },
       "the finished size 595.276 x 841.89 is larger than the 420.945 x 595.276 booklet it is trimmed "
       "from; a trim cannot be less than zero"},
      {"a bleed that does not fit",
       [](TicketSettings& s) {
         s.finishedWidthPoints = 500;
         s.finishedHeightPoints = 700;
         s.bleedPoints = 72;
       },
       "the finished size 500 x 700 with a bleed of 72 on each edge does not fit the 595.276 x 841.89 sheet"},
      {"a negative finished width",
       [](TicketSettings& s) {
         s.finishedWidthPoints = -1;
         s.finishedHeightPoints = 500;
       },
       "the finished width -1 is not a finite number of at least 0"},
      {"a negative bleed",
       [&](TicketSettings& s) {
         a5(s);
         s.bleedPoints = -3;
       },
       "the bleed -3 is not a finite number of at least 0"},
      {"a bleed without a finished size", [](TicketSettings& s) { s.bleedPoints = 9; },
       std::string(mervalox::apps::kBleedWithoutFinishedSize)},
      {"half a finished size", [](TicketSettings& s) { s.finishedWidthPoints = 400; },
       std::string(mervalox::apps::kHalfAFinishedSize)},
      {"N-up trimmed",
       [&](TicketSettings& s) {
         a5(s);
         s.numberUp = 4;
       },
       std::string(mervalox::apps::kNumberUpTrimmed)},
      {"a folded sheet trimmed",
       [&](TicketSettings& s) {
         a5(s);
         s.fold = Fold::Letter;
       },
       std::string(mervalox::apps::kFoldTrimmed)},
  });
}

}  // namespace

namespace {

// A JDF Orientation as the matrix that takes the product's own coordinates to the process's:
// x' = a x + c y, y' = b x + d y. Rotations turn counter-clockwise; a Flip is a reflection, its
// own inverse.
struct Matrix {
  int a, b, c, d;
  bool operator==(const Matrix&) const = default;
  Matrix operator*(const Matrix& m) const {  // this after m
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d};
  }
};
constexpr Matrix kIdentity{1, 0, 0, 1};

Matrix OrientationMatrix(const std::string& name) {
  static const std::map<std::string, Matrix> kMatrices = {
      {"Rotate0", {1, 0, 0, 1}},    {"Rotate90", {0, 1, -1, 0}}, {"Rotate180", {-1, 0, 0, -1}},
      {"Rotate270", {0, -1, 1, 0}}, {"Flip0", {1, 0, 0, -1}},    {"Flip90", {0, 1, 1, 0}},
      {"Flip180", {-1, 0, 0, 1}},   {"Flip270", {0, -1, -1, 0}},
  };
  if (name.empty()) return kIdentity;
  const auto found = kMatrices.find(name);
  EXPECT_NE(found, kMatrices.end()) << "no Orientation " << name;
  return found != kMatrices.end() ? found->second : kIdentity;
}

// Each finishing process of a ticket, in order: its name, how the product is turned as it enters
// and as it leaves, and for Trimming the Width and Height it cuts to.
struct FinishingStep {
  std::string process;
  Matrix in, out;
  double width = 0, height = 0;
};

std::vector<FinishingStep> FinishingSteps(const std::string& jdf) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(jdf.c_str())) << jdf;
  std::istringstream types(doc.document_element().attribute("Types").value());
  std::vector<std::string> processes{std::istream_iterator<std::string>(types), {}};
  std::vector<FinishingStep> steps;
  const auto turn = [&](const char* usage, std::size_t index) {
    const std::string query = "//ComponentLink[@Usage='" + std::string(usage) +
                              "' and @CombinedProcessIndex='" + std::to_string(index) + "']/@Orientation";
    return OrientationMatrix(pugi::xpath_query(query.c_str()).evaluate_string(doc));
  };
  for (std::size_t k = 5; k < processes.size(); ++k) {
    FinishingStep step{processes[k], turn("Input", k), turn("Output", k)};
    if (step.process == "Trimming") {
      step.width = doc.select_node("//TrimmingParams").node().attribute("Width").as_double();
      step.height = doc.select_node("//TrimmingParams").node().attribute("Height").as_double();
    }
    steps.push_back(step);
  }
  return steps;
}

// The turn a process gives the printed sheets when it is the only finishing step of the job.
Matrix AloneTurn(TicketSettings settings, const std::string& process) {
  if (process != "HoleMaking") settings.holes = HolePattern::None;
  if (process != "Stitching") settings.staple = StaplePosition::None;
  if (process != "Folding") settings.fold = Fold::None;
  if (process != "Trimming") settings.finishedWidthPoints = settings.finishedHeightPoints = 0;
  std::string jdf;
  EXPECT_TRUE(ExampleEncoder().Encode("report.pdf", settings, jdf)) << process << ": " << jdf;
  const std::vector<FinishingStep> alone = FinishingSteps(jdf);
  EXPECT_EQ(alone.size(), 1u) << process;
  return alone.empty() ? kIdentity : alone.front().in;
}

}  // namespace

// Along every chain of finishing the encoder writes, each step is handed the product as the step
// before left it: the turns composed from the printed sheets put it in each machine as the step
// alone would, every step turns back what it turned, and the trim's Width and Height are the
// finished size as the product lies in the trimmer.
TEST(JdfTicketFinishingTest, EachStepIsHandedTheProductAsTheOneBeforeLeftIt) {
  struct Chain {
    const char* name;
    std::function<void(TicketSettings&)> settings;
    std::vector<std::string> processes;
  };
  const std::vector<Chain> chains = {
      {"staple top right, then fold in half",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopRight;
         s.fold = Fold::Half;
       },
       {"Stitching", "Folding"}},
      {"staple top right, then trim",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopRight;
         s.finishedWidthPoints = 500;
         s.finishedHeightPoints = 800;
       },
       {"Stitching", "Trimming"}},
      {"holes and a staple on Ledger",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.holes = HolePattern::Us3;
         s.staple = StaplePosition::BottomLeft;
       },
       {"HoleMaking", "Stitching"}},
      {"two staples on top, then a Z fold",
       [](TicketSettings& s) {
         s.staple = StaplePosition::DualTop;
         s.fold = Fold::Z;
       },
       {"Stitching", "Folding"}},
      {"holes, two staples on the left, then trim, on Ledger",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.holes = HolePattern::Iso2;
         s.staple = StaplePosition::DualLeft;
         s.finishedWidthPoints = 1200;
         s.finishedHeightPoints = 780;
       },
       {"HoleMaking", "Stitching", "Trimming"}},
      {"a staple bottom right, then a letter fold, on Ledger",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.staple = StaplePosition::BottomRight;
         s.fold = Fold::Letter;
       },
       {"Stitching", "Folding"}},
      {"holes, then a trim",
       [](TicketSettings& s) {
         s.holes = HolePattern::Iso4;
         s.finishedWidthPoints = 590;
         s.finishedHeightPoints = 830;
       },
       {"HoleMaking", "Trimming"}},
  };
  for (const Chain& chain : chains) {
    TicketSettings settings;
    chain.settings(settings);
    std::string jdf;
    ASSERT_TRUE(ExampleEncoder().Encode("report.pdf", settings, jdf)) << chain.name << ": " << jdf;
    const std::vector<FinishingStep> steps = FinishingSteps(jdf);
    std::vector<std::string> processes;
    for (const FinishingStep& step : steps) processes.push_back(step.process);
    EXPECT_EQ(processes, chain.processes) << chain.name;
    // The product as the printed sheets lay, in their own coordinates.
    Matrix handed = kIdentity;
    for (const FinishingStep& step : steps) {
      const Matrix placed = step.in * handed;
      EXPECT_EQ(placed, AloneTurn(settings, step.process)) << chain.name << ": " << step.process;
      if (step.process == "Trimming") {
        // The finished size, along the sheet's X and Y, as the trimmer holds the product.
        const double x = placed.a * settings.finishedWidthPoints + placed.c * settings.finishedHeightPoints;
        const double y = placed.b * settings.finishedWidthPoints + placed.d * settings.finishedHeightPoints;
        EXPECT_EQ(step.width, std::abs(x)) << chain.name;
        EXPECT_EQ(step.height, std::abs(y)) << chain.name;
      }
      handed = step.out * placed;
      EXPECT_EQ(handed, kIdentity) << chain.name << ": " << step.process << " hands the product on turned";
    }
  }
}
