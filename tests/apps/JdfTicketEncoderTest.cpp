#include "JdfTicketEncoder.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "JdfSchema.h"

namespace {

using mervalox::apps::FindMediaSize;
using mervalox::apps::JdfTicketEncoder;
using mervalox::testing::JdfSchemaFile;
using mervalox::testing::UnresolvedReferences;
using mervalox::testing::ValidateAgainstSchema;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

using Change = std::function<void(TicketSettings&)>;

// An XPath expression over the ticket and the text it must give.
using Expectation = std::pair<const char*, const char*>;

struct GoodCase {
  const char* name;
  Change change;
  std::vector<Expectation> expect;
  std::string url = "report.pdf";
};

const std::vector<GoodCase>& GoodCases() {
  static const std::vector<GoodCase> cases = {
      {"defaults",
       [](TicketSettings&) {},
       {{"string(/JDF/@Types)", "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting"},
        {"string(//FileSpec/@URL)", "report.pdf"},
        {"string(//FileSpec/@MimeType)", "application/pdf"},
        {"count(//RunList/@Pages)", "0"},
        {"string(//LayoutPreparationParams/@Sides)", "OneSidedFront"},
        {"string(//ColorantControl/@ProcessColorModel)", "DeviceCMYK"},
        {"string(//Media/@Dimension)", "595.276 841.89"},
        {"string(//Media/@MediaType)", "Paper"},
        {"string(//Media/@Weight)", "80"},
        {"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {"count(//StitchingParams)", "0"},
        {"string(//ComponentLink[@Usage='Output']/@Amount)", "1"},
        {"string(//ComponentLink[@Usage='Output']/@CombinedProcessIndex)", "4"},
        {"count(/JDF/@JobID)", "0"}}},
      {"two-sided, long edge",
       [](TicketSettings& s) { s.sides = Sides::TwoSidedLongEdge; },
       {{"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"}}},
      {"two-sided, short edge",
       [](TicketSettings& s) { s.sides = Sides::TwoSidedShortEdge; },
       {{"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipX"}}},
      {"grey, uncollated, to a bin",
       [](TicketSettings& s) {
         s.colorMode = ColorMode::Monochrome;
         s.collate = false;
         s.outputBin = "stacker-1";
       },
       {{"string(//ColorantControl/@ProcessColorModel)", "DeviceGray"},
        {"string(//DigitalPrintingParams/@Collate)", "None"},
        {"string(//DigitalPrintingParams/@OutputBin)", "stacker-1"}}},
      {"stapled top left, 25 copies",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.copies = 25;
       },
       {{"string(/JDF/@Types)",
         "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching"},
        {"string(//StitchingParams/@StitchType)", "Corner"},
        {"string(//StitchingParams/@NumberOfStitches)", "1"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate0"},
        {"string(//ComponentLink[@Usage='Input']/@CombinedProcessIndex)", "5"},
        {"string(//ComponentLink[@Usage='Output' and @rRef='r_final']/@Amount)", "25"},
        {"string(//ComponentLink[@Usage='Output' and @rRef='r_final']/@CombinedProcessIndex)", "5"},
        {"count(//ComponentLink[@Amount])", "1"}}},
      {"stapled top right",
       [](TicketSettings& s) { s.staple = StaplePosition::TopRight; },
       {{"string(//StitchingParams/@StitchType)", "Corner"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate90"}}},
      {"stapled bottom right",
       [](TicketSettings& s) { s.staple = StaplePosition::BottomRight; },
       {{"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate180"}}},
      {"stapled bottom left",
       [](TicketSettings& s) { s.staple = StaplePosition::BottomLeft; },
       {{"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate270"}}},
      {"two staples on the left",
       [](TicketSettings& s) { s.staple = StaplePosition::DualLeft; },
       {{"string(//StitchingParams/@StitchType)", "Side"},
        {"string(//StitchingParams/@NumberOfStitches)", "2"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate0"}}},
      {"two staples on top",
       [](TicketSettings& s) { s.staple = StaplePosition::DualTop; },
       {{"string(//StitchingParams/@StitchType)", "Side"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate90"}}},
      {"named size in any case",
       [](TicketSettings& s) { s.media.sizeName = "tabloid"; },
       {{"string(//Media/@Dimension)", "792 1224"}, {"string(//Media/@DescriptiveName)", "tabloid"}}},
      {"custom size without a name, unstated weight, other media type",
       [](TicketSettings& s) {
         s.media.sizeName.clear();
         s.media.widthPoints = 100.5;
         s.media.heightPoints = 200.25;
         s.media.weightGsm = 0;
         s.media.mediaType = "Cardstock";
       },
       {{"string(//Media/@Dimension)", "100.5 200.25"},
        {"count(//Media/@Weight)", "0"},
        {"count(//Media/@DescriptiveName)", "0"},
        {"string(//Media/@MediaType)", "Other"},
        {"string(//Media/@MediaTypeDetails)", "Cardstock"}}},
      {"custom width overrides the named one",
       [](TicketSettings& s) {
         s.media.sizeName = "Letter";
         s.media.widthPoints = 600;
       },
       {{"string(//Media/@Dimension)", "600 792"}}},
      {"page ranges become zero-based",
       [](TicketSettings& s) { s.pageRanges = "1-3,7,10-12"; },
       {{"string(//RunList/@Pages)", "0 ~ 2 6 9 ~ 11"}}},
      {"page ranges with blanks, a one-page range and a repeat",
       [](TicketSettings& s) { s.pageRanges = " 2 - 4 , 9-9,2 "; },
       {{"string(//RunList/@Pages)", "1 ~ 3 8 1"}}},
      {"awkward job name and id",
       [](TicketSettings& s) {
         s.jobId = "J-2025/42 \"Q3\"";
         s.jobName = "R&D <draft> \"final\" 'v2' ]]> &amp;";
       },
       {{"string(/JDF/@JobID)", "J-2025/42 \"Q3\""},
        {"string(/JDF/@DescriptiveName)", "R&D <draft> \"final\" 'v2' ]]> &amp;"}}},
      {"non-ASCII letters, a 63-character id of two-byte letters",
       [](TicketSettings& s) {
         s.jobName = "Müller, Ærø & 日本語 😀";
         for (int i = 0; i < 63; ++i) s.jobId += "é";
         s.media.sizeName = "A4";
       },
       {{"string(/JDF/@DescriptiveName)", "Müller, Ærø & 日本語 😀"}}},
      {"a URL with a query and a blank, no media type",
       [](TicketSettings& s) { s.media.mediaType.clear(); },
       {{"string(//FileSpec/@URL)", "file:///jobs/my report.PDF?v=2"},
        {"string(//FileSpec/@MimeType)", "application/pdf"},
        {"count(//Media/@MediaType)", "0"}},
       "file:///jobs/my report.PDF?v=2"},
      {"a URL of no known type",
       [](TicketSettings&) {},
       {{"count(//FileSpec/@MimeType)", "0"}},
       "https://example.com/jobs.d/42"},
      {"many copies",
       [](TicketSettings& s) { s.copies = 1000000; },
       {{"string(//ComponentLink[@Usage='Output']/@Amount)", "1000000"}}},
  };
  return cases;
}

std::string EncodeOrFail(const GoodCase& c) {
  TicketSettings settings;
  c.change(settings);
  std::string out;
  EXPECT_TRUE(JdfTicketEncoder().Encode(c.url, settings, out)) << c.name << ": " << out;
  return out;
}

TEST(JdfTicketEncoderTest, CarriesEverySettingToItsPlace) {
  for (const GoodCase& c : GoodCases()) {
    const std::string jdf = EncodeOrFail(c);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(jdf.c_str())) << c.name << "\n" << jdf;
    EXPECT_STREQ(doc.document_element().attribute("xmlns").value(), "http://www.CIP4.org/JDFSchema_1_1");
    for (const auto& [query, expected] : c.expect) {
      EXPECT_EQ(pugi::xpath_query(query).evaluate_string(doc), expected) << c.name << ": " << query;
    }
    EXPECT_EQ(UnresolvedReferences(jdf), std::vector<std::string>()) << c.name;
  }
}

TEST(JdfTicketEncoderTest, EveryTicketValidatesAgainstTheJdfSchema) {
  const auto schema = JdfSchemaFile();
  if (!schema) GTEST_SKIP() << "no JDF schema (set MERVALOX_JDF_SCHEMA_DIR) or no xmllint";
  std::vector<std::string> tickets;
  for (const GoodCase& c : GoodCases()) tickets.push_back(EncodeOrFail(c));
  EXPECT_EQ(ValidateAgainstSchema(*schema, tickets), "");
}

// Streams with a comma for the decimal point must not leak into the ticket's numbers.
TEST(JdfTicketEncoderTest, WritesNumbersWithAPointWhateverTheLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  TicketSettings settings;
  settings.media.widthPoints = 100.5;
  settings.media.weightGsm = 90.5;
  std::string out;
  const bool ok = JdfTicketEncoder().Encode("report.pdf", settings, out);
  std::locale::global(previous);
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("Dimension=\"100.5 841.89\""), std::string::npos) << out;
  EXPECT_NE(out.find("Weight=\"90.5\""), std::string::npos) << out;
}

struct BadCase {
  const char* name;
  Change change;
  const char* reason;
  std::string url = "report.pdf";
};

TEST(JdfTicketEncoderTest, RefusesSettingsThatMakeNoSenseWithAOneLineReason) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<BadCase> cases = {
      {"no copies", [](TicketSettings& s) { s.copies = 0; }, "copies 0 is below 1"},
      {"negative copies", [](TicketSettings& s) { s.copies = -5; }, "copies -5 is below 1"},
      {"unknown size", [](TicketSettings& s) { s.media.sizeName = "A9"; },
       "unknown media size 'A9' and no width and height in points"},
      {"unknown size, one dimension",
       [](TicketSettings& s) {
         s.media.sizeName = "Poster";
         s.media.widthPoints = 300;
       },
       "unknown media size 'Poster' and no width and height in points"},
      {"no size at all", [](TicketSettings& s) { s.media.sizeName.clear(); },
       "no media size name and no width and height in points"},
      {"negative width", [](TicketSettings& s) { s.media.widthPoints = -1; },
       "the media width -1 is not a finite number of at least 0"},
      {"height not a number", [nan](TicketSettings& s) { s.media.heightPoints = nan; },
       "the media height nan is not a finite number of at least 0"},
      {"infinite weight", [inf](TicketSettings& s) { s.media.weightGsm = inf; },
       "the media weight inf is not a finite number of at least 0"},
      {"negative weight", [](TicketSettings& s) { s.media.weightGsm = -80; },
       "the media weight -80 is not a finite number of at least 0"},
      {"job id of 64 characters", [](TicketSettings& s) { s.jobId = std::string(64, 'j'); },
       "the job id is 64 characters long; at most 63 fit a ticket"},
      {"job name of 1024 characters", [](TicketSettings& s) { s.jobName = std::string(1024, 'n'); },
       "the job name is 1024 characters long; at most 1023 fit a ticket"},
      {"page range that does not parse", [](TicketSettings& s) { s.pageRanges = "1-3;5"; },
       "page range '1-3;5' does not parse; write it as in 1-3,7,10-12"},
      {"page range with words", [](TicketSettings& s) { s.pageRanges = "all"; },
       "page range 'all' does not parse; write it as in 1-3,7,10-12"},
      {"page range with an empty entry", [](TicketSettings& s) { s.pageRanges = "1,,2"; },
       "page range '1,,2' does not parse; write it as in 1-3,7,10-12"},
      {"page range open at the end", [](TicketSettings& s) { s.pageRanges = "4-"; },
       "page range '4-' does not parse; write it as in 1-3,7,10-12"},
      {"page range reversed", [](TicketSettings& s) { s.pageRanges = "5-3"; },
       "page range '5-3' is reversed; write it as in 1-3,7,10-12"},
      {"page 0", [](TicketSettings& s) { s.pageRanges = "0-4"; },
       "page range '0-4' has page 0, but pages count from 1; write it as in 1-3,7,10-12"},
      {"page beyond any document", [](TicketSettings& s) { s.pageRanges = "1-99999999999999999999"; },
       "page range '1-99999999999999999999' has a page number above 2147483647; write it as in 1-3,7,10-12"},
      {"too many page ranges",
       [](TicketSettings& s) {
         for (int i = 0; i < 300; ++i) s.pageRanges += std::to_string(i + 1) + ",";
         s.pageRanges += "1";
       },
       "page range '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,1...' lists too many ranges: a ticket holds at "
       "most "
       "1023 characters of them"},
      {"empty document URL", [](TicketSettings&) {}, "the document URL is empty", ""},
      {"URL with a control character", [](TicketSettings&) {},
       "the document URL holds the control character U+1B, which XML cannot carry (at byte 3)",
       "a.p\x1b.pdf"},
      {"job name cut inside a character", [](TicketSettings& s) { s.jobName = "Caf\xC3"; },
       "the job name is not valid UTF-8 (at byte 3)"},
      {"overlong UTF-8", [](TicketSettings& s) { s.jobName = "a\xC0\xAF"; },
       "the job name is not valid UTF-8 (at byte 1)"},
      {"UTF-8 surrogate", [](TicketSettings& s) { s.jobId = "\xED\xA0\x80"; },
       "the job id is not valid UTF-8 (at byte 0)"},
      {"control character in the job name", [](TicketSettings& s) { s.jobName = "line\x01"; },
       "the job name holds the control character U+1, which XML cannot carry (at byte 4)"},
      {"NUL in the output bin", [](TicketSettings& s) { s.outputBin = std::string("bin\0", 4); },
       "the output bin holds the control character U+0, which XML cannot carry (at byte 3)"},
      {"non-character U+FFFE", [](TicketSettings& s) { s.media.sizeName = "\xEF\xBF\xBE"; },
       "the media size name holds the control character U+FFFE, which XML cannot carry (at byte 0)"},
      {"output bin of two words", [](TicketSettings& s) { s.outputBin = "Stacker 1"; },
       "output bin 'Stacker 1' must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long"},
      {"media type of two words", [](TicketSettings& s) { s.media.mediaType = "glossy\nphoto"; },
       "media type 'glossy?photo' must be one word of letters, digits, '.', '-', '_' or ':', at most 63 "
       "long"},
      {"sides out of range", [](TicketSettings& s) { s.sides = static_cast<Sides>(9); },
       "sides 9 is not a known value"},
      {"colour mode out of range", [](TicketSettings& s) { s.colorMode = static_cast<ColorMode>(2); },
       "colour mode 2 is not a known value"},
      {"staple position out of range", [](TicketSettings& s) { s.staple = static_cast<StaplePosition>(200); },
       "staple position 200 is not a known value"},
  };
  for (const BadCase& c : cases) {
    TicketSettings settings;
    c.change(settings);
    std::string out = "left over";
    EXPECT_FALSE(JdfTicketEncoder().Encode(c.url, settings, out)) << c.name;
    EXPECT_EQ(out, c.reason) << c.name;
  }
}

TEST(JdfTicketEncoderTest, KnowsTheCommonSheetSizes) {
  struct Row {
    const char* name;
    double width;
    double height;
  };
  for (const Row& r : {Row{"A3", 841.89, 1190.551}, Row{"a4", 595.276, 841.89}, Row{"A5", 419.528, 595.276},
                       Row{"Letter", 612, 792}, Row{"LEGAL", 612, 1008}, Row{"Tabloid", 792, 1224}}) {
    const auto size = FindMediaSize(r.name);
    ASSERT_TRUE(size) << r.name;
    EXPECT_EQ(size->widthPoints, r.width) << r.name;
    EXPECT_EQ(size->heightPoints, r.height) << r.name;
  }
  EXPECT_FALSE(FindMediaSize("A44"));
  EXPECT_FALSE(FindMediaSize(""));
}

}  // namespace
