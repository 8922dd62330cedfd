#include "JdfTicketEncoder.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DocumentUri.h"
#include "JdfSchema.h"
#include "JdfTicketChecker.h"
#include "TicketJobs.h"
#include "TicketOptions.h"

namespace {

using mervalox::apps::FindMediaSize;
using mervalox::apps::JdfTicketEncoder;
using mervalox::apps::ToDocumentUri;
using mervalox::testing::CheckTicket;
using mervalox::testing::ExampleEncoder;
using mervalox::testing::ExampleTicket;
using mervalox::testing::JdfSchemaFile;
using mervalox::testing::TicketJob;
using mervalox::testing::TicketJobs;
using mervalox::testing::ValidateAgainstSchema;
using mervalox::testing::VersionProblems;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Media;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

using Change = std::function<void(TicketSettings&)>;

std::string EncodeOrFail(const TicketJob& job) {
  bool encoded = false;
  std::string out = ExampleTicket(job, &encoded);
  EXPECT_TRUE(encoded) << job.name << ": " << out;
  return out;
}

TEST(JdfTicketEncoderTest, CarriesEverySettingToItsPlace) {
  for (const TicketJob& job : TicketJobs()) {
    const std::string jdf = EncodeOrFail(job);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(jdf.c_str())) << job.name << "\n" << jdf;
    EXPECT_STREQ(doc.document_element().attribute("xmlns").value(), "http://www.CIP4.org/JDFSchema_1_1");
    for (const auto& [query, expected] : job.expect) {
      EXPECT_EQ(pugi::xpath_query(query).evaluate_string(doc), expected) << job.name << ": " << query;
    }
  }
}

TEST(JdfTicketEncoderTest, EveryTicketPassesTheChecksBeyondTheSchema) {
  for (const TicketJob& job : TicketJobs())
    EXPECT_EQ(CheckTicket(EncodeOrFail(job)), std::vector<std::string>()) << job.name;
}

// What the service writes a ticket for, jdf-encode's check before it connects lets through.
TEST(JdfTicketEncoderTest, TheCheckAcceptsEveryJobTheEncoderWrites) {
  for (const TicketJob& job : TicketJobs()) {
    TicketSettings settings;
    job.settings(settings);
    EXPECT_EQ(mervalox::apps::CheckTicketSettings(job.document, settings), std::nullopt) << job.name;
  }
}

TEST(JdfTicketEncoderTest, EveryTicketValidatesAgainstTheJdfSchemaAndItsStatedVersion) {
  const auto schema = JdfSchemaFile();
  if (!schema) GTEST_SKIP() << "no JDF schema (set MERVALOX_JDF_SCHEMA_DIR) or no xmllint";
  std::vector<std::string> tickets;
  for (const TicketJob& job : TicketJobs()) {
    tickets.push_back(EncodeOrFail(job));
    EXPECT_EQ(VersionProblems(tickets.back(), schema->parent_path()), std::vector<std::string>()) << job.name;
    // Nothing in it was withdrawn by the newest version either.
    std::string newest = tickets.back();
    newest.replace(newest.find("Version=\"1.4\""), 13, "Version=\"1.8\"");
    EXPECT_EQ(VersionProblems(newest, schema->parent_path()), std::vector<std::string>()) << job.name;
  }
  EXPECT_EQ(ValidateAgainstSchema(*schema, tickets), "");
}

// The checks must see each fault they are there for; each row breaks a good ticket once.
TEST(JdfTicketEncoderTest, TheChecksBeyondTheSchemaCatchEachFault) {
  struct Fault {
    const char* name;
    std::function<void(pugi::xml_document&)> breakIt;
    const char* problem;
  };
  const auto first = [](pugi::xml_document& doc, const char* xpath) { return doc.select_node(xpath).node(); };
  const std::vector<Fault> faults = {
      {"a repeated ID",
       [&](pugi::xml_document& d) {
         first(d, "//Media").attribute("ID") = "t20261223T141530Z_3f9a2c1d7b4e8a60_doc";
       },
       "ID t20261223T141530Z_3f9a2c1d7b4e8a60_doc is given twice"},
      {"an rRef to nothing",
       [&](pugi::xml_document& d) { first(d, "//MediaRef").attribute("rRef") = "gone"; },
       "MediaRef names gone, which no ID is"},
      {"a link to a resource of another kind",
       [&](pugi::xml_document& d) {
         first(d, "//MediaLink").attribute("rRef") = "t20261223T141530Z_3f9a2c1d7b4e8a60_dpp";
       },
       "MediaLink names t20261223T141530Z_3f9a2c1d7b4e8a60_dpp, a DigitalPrintingParams"},
      {"an index past Types",
       [&](pugi::xml_document& d) { first(d, "//MediaLink").attribute("CombinedProcessIndex") = "5"; },
       "MediaLink t20261223T141530Z_3f9a2c1d7b4e8a60_media has CombinedProcessIndex 5, outside Types"},
      {"a process without its parameters",
       [&](pugi::xml_document& d) {
         first(d, "//InterpretingParamsLink").attribute("CombinedProcessIndex") = "3";
       },
       "Interpreting (process 2) has no InterpretingParams input"},
      {"imposition without a layout",
       [&](pugi::xml_document& d) {
         d.select_node("//ResourceLinkPool").node().remove_child(first(d, "//LayoutLink[@Usage='Input']"));
       },
       "Imposition (process 1) has no Layout input"},
      {"a product read before it is made",
       [&](pugi::xml_document& d) {
         first(d, "//LayoutLink[@Usage='Output']").attribute("CombinedProcessIndex") = "1";
       },
       "Layout t20261223T141530Z_3f9a2c1d7b4e8a60_layout is read by process 1 before any process makes it"},
      {"an unlinked resource",
       [&](pugi::xml_document& d) {
         pugi::xml_node extra = d.select_node("//ResourcePool").node().append_child("NodeInfo");
         extra.append_attribute("ID") = "ni";
       },
       "NodeInfo ni has no link"},
      {"a process nobody checks",
       [&](pugi::xml_document& d) {
         d.document_element().attribute("Types") =
             "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Laminating";
       },
       "Types lists Laminating, which this check does not know"},
      {"no Created audit", [&](pugi::xml_document& d) { d.document_element().remove_child("AuditPool"); },
       "no Created audit"},
      {"a Created audit of nobody",
       [&](pugi::xml_document& d) { first(d, "//Created").remove_attribute("AgentName"); },
       "the Created audit has no AgentName"},
      {"no JobPartID", [&](pugi::xml_document& d) { d.document_element().remove_attribute("JobPartID"); },
       "the node has no JobPartID"},
      {"no Category", [&](pugi::xml_document& d) { d.document_element().remove_attribute("Category"); },
       "the node has no Category"},
  };
  const std::string good = EncodeOrFail(*mervalox::testing::FindTicketJob("plain"));
  ASSERT_EQ(CheckTicket(good), std::vector<std::string>());
  for (const Fault& fault : faults) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(good.c_str()));
    fault.breakIt(doc);
    std::ostringstream broken;
    doc.save(broken);
    const std::vector<std::string> problems = CheckTicket(broken.str());
    EXPECT_NE(std::find(problems.begin(), problems.end(), fault.problem), problems.end())
        << fault.name << ": got " << ::testing::PrintToString(problems);
  }
}

TEST(JdfTicketEncoderTest, TheVersionCheckSeesWhatTheStatedVersionLacks) {
  const auto schema = JdfSchemaFile();
  if (!schema) GTEST_SKIP() << "no JDF schema (set MERVALOX_JDF_SCHEMA_DIR) or no xmllint";
  const std::string booklet = EncodeOrFail(*mervalox::testing::FindTicketJob("booklet-a4"));
  const auto stating = [&](const char* version) {
    std::string jdf = booklet;
    jdf.replace(jdf.find("Version=\"1.4\""), 13, std::string("Version=\"") + version + "\"");
    return VersionProblems(jdf, schema->parent_path());
  };
  // The newest thing a ticket uses, BindingEdge, came with 1.3; IDs and agents of audits, and the
  // node's Category, with 1.2.
  EXPECT_EQ(stating("1.3"), std::vector<std::string>());
  EXPECT_EQ(stating("1.2"),
            std::vector<std::string>{"LayoutPreparationParams @BindingEdge is not in JDF 1.2"});
  const std::vector<std::string> older = stating("1.1");
  for (const char* expected :
       {"Created @AgentName is not in JDF 1.1", "Created @ID is not in JDF 1.1",
        "JDF @Category is not in JDF 1.1", "LayoutPreparationParams @BindingEdge is not in JDF 1.1"}) {
    EXPECT_NE(std::find(older.begin(), older.end(), expected), older.end())
        << expected << ": got " << ::testing::PrintToString(older);
  }
}

// Tickets of the same settings, written apart in time or with other random bits, share no ID;
// a job id the user gave is kept as it is.
TEST(JdfTicketEncoderTest, NoTwoTicketsShareAnId) {
  using namespace std::chrono;
  const auto at = system_clock::time_point(sys_days{year{2026} / 12 / 23} + hours{9});
  struct Source {
    system_clock::time_point time;
    std::uint64_t random;
  };
  const std::vector<Source> sources = {{at, 1}, {at, 2}, {at + seconds{1}, 1}};
  std::set<std::string> ids;
  std::set<std::string> jobIds;
  std::size_t count = 0;
  TicketSettings settings;
  settings.staple = StaplePosition::TopLeft;
  for (const Source& source : sources) {
    const JdfTicketEncoder encoder([&] { return source.time; }, [&] { return source.random; });
    std::string out;
    ASSERT_TRUE(encoder.Encode("report.pdf", settings, out)) << out;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(out.c_str()));
    for (const pugi::xpath_node& id : doc.select_nodes("//@ID")) {
      ids.insert(id.attribute().value());
      ++count;
    }
    jobIds.insert(doc.document_element().attribute("JobID").value());
  }
  EXPECT_EQ(ids.size(), count);
  EXPECT_EQ(jobIds, (std::set<std::string>{"J-20261223T090000Z-0000000000000001",
                                           "J-20261223T090000Z-0000000000000002",
                                           "J-20261223T090001Z-0000000000000001"}));

  // The encoder's own sources, on many tickets at once.
  const JdfTicketEncoder encoder;
  std::set<std::string> jobs;
  constexpr int kTickets = 64;
  for (int i = 0; i < kTickets; ++i) {
    std::string out;
    ASSERT_TRUE(encoder.Encode("report.pdf", settings, out));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(out.c_str()));
    jobs.insert(doc.document_element().attribute("ID").value());
  }
  EXPECT_EQ(jobs.size(), static_cast<std::size_t>(kTickets));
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

// A size name the dimensions override is left out, so that nothing matches the sheet by a name
// it does not have; a name that still fits, either way round or rounded to whole points, stays.
TEST(JdfTicketEncoderTest, LeavesOutASizeNameTheDimensionsContradict) {
  struct Row {
    const char* sizeName;
    double width;
    double height;
    const char* name;  // what Media/@DescriptiveName says; empty: none
  };
  for (const Row& r : {
           Row{"A4", 612, 792, ""}, Row{"A4", 100.5, 0, ""}, Row{"Letter", 0, 1008, ""},
           Row{"A4", 0, 0, "A4"}, Row{"a4", 595, 842, "a4"}, Row{"A4", 841.89, 595.276, "A4"},
           Row{"Ledger", 792, 1224, "Ledger"},
           Row{"DL", 311.811, 623.622, "DL"},  // a name the encoder does not know is kept
       }) {
    TicketSettings settings;
    settings.media = {r.sizeName, r.width, r.height, "", 0};
    std::string out;
    ASSERT_TRUE(JdfTicketEncoder().Encode("report.pdf", settings, out)) << out;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(out.c_str()));
    EXPECT_STREQ(doc.select_node("//Media").node().attribute("DescriptiveName").value(), r.name)
        << r.sizeName << " " << r.width << " x " << r.height;
  }
}

// A coating is the surface of a paper: both sides of a Paper, never a MediaTypeDetails word.
TEST(JdfTicketEncoderTest, WritesCoatingsAsTheSurfacesOfAPaper) {
  struct Row {
    const char* word;
    const char* coatings;
  };
  for (const Row& r :
       {Row{"coated", "Coated"}, Row{"Uncoated", "None"}, Row{"gloss", "Glossy"}, Row{"glossy", "Glossy"},
        Row{"Matt", "Matte"}, Row{"matte", "Matte"}, Row{"silk", "Satin"}, Row{"satin", "Satin"}}) {
    TicketSettings settings;
    settings.media.mediaType = r.word;
    std::string out;
    ASSERT_TRUE(JdfTicketEncoder().Encode("report.pdf", settings, out)) << out;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(out.c_str()));
    const pugi::xml_node media = doc.select_node("//Media").node();
    EXPECT_STREQ(media.attribute("MediaType").value(), "Paper") << r.word;
    EXPECT_STREQ(media.attribute("FrontCoatings").value(), r.coatings) << r.word;
    EXPECT_STREQ(media.attribute("BackCoatings").value(), r.coatings) << r.word;
    EXPECT_FALSE(media.attribute("MediaTypeDetails")) << r.word;
  }
}

// The stitcher holds the sheets upright; a landscape sheet lies there a quarter turn from its
// own axes, so each staple position turns it a quarter further clockwise.
TEST(JdfTicketEncoderTest, TurnsLandscapeSheetsAQuarterFurtherForTheStitcher) {
  struct Row {
    StaplePosition staple;
    const char* upright;    // Letter, and a square sheet
    const char* landscape;  // Ledger
  };
  for (const Row& r : {Row{StaplePosition::TopLeft, "Rotate0", "Rotate270"},
                       Row{StaplePosition::TopRight, "Rotate90", "Rotate0"},
                       Row{StaplePosition::BottomRight, "Rotate180", "Rotate90"},
                       Row{StaplePosition::BottomLeft, "Rotate270", "Rotate180"},
                       Row{StaplePosition::DualLeft, "Rotate0", "Rotate270"},
                       Row{StaplePosition::DualTop, "Rotate90", "Rotate0"}}) {
    for (const auto& [media, expected] : {std::pair{Media{"Letter", 0, 0, "", 0}, r.upright},
                                          std::pair{Media{"", 600, 600, "", 0}, r.upright},
                                          std::pair{Media{"Ledger", 0, 0, "", 0}, r.landscape},
                                          std::pair{Media{"", 841.89, 595.276, "", 0}, r.landscape}}) {
      TicketSettings settings;
      settings.media = media;
      settings.staple = r.staple;
      std::string out;
      ASSERT_TRUE(JdfTicketEncoder().Encode("report.pdf", settings, out)) << out;
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(out.c_str()));
      EXPECT_EQ(
          pugi::xpath_query("string(//ComponentLink[@Usage='Input']/@Orientation)").evaluate_string(doc),
          expected)
          << static_cast<int>(r.staple) << " on " << media.sizeName << " " << media.widthPoints << " x "
          << media.heightPoints;
    }
  }
}

struct BadCase {
  const char* name;
  Change change;
  std::string reason;
  std::string url = "report.pdf";
};

TEST(JdfTicketEncoderTest, RefusesSettingsThatMakeNoSenseWithAOneLineReason) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<BadCase> cases = {
      {"no copies", [](TicketSettings& s) { s.copies = 0; }, "copies 0 is out of range: 1 to 9999 copies"},
      {"negative copies", [](TicketSettings& s) { s.copies = -5; },
       "copies -5 is out of range: 1 to 9999 copies"},
      {"unknown size", [](TicketSettings& s) { s.media.sizeName = "A9"; },
       "unknown media size 'A9' and no width and height in points; the nearest known sizes are A0, A1 or A2"},
      {"unknown size, one dimension",
       [](TicketSettings& s) {
         s.media.sizeName = "Poster";
         s.media.widthPoints = 300;
       },
       "unknown media size 'Poster' and no width and height in points; the nearest known sizes are Letter, "
       "Tabloid or Ledger"},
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
      {"job id with markup", [](TicketSettings& s) { s.jobId = "J&<1>"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"job id of two words", [](TicketSettings& s) { s.jobId = "A B"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"job id with a path", [](TicketSettings& s) { s.jobId = "2025/42"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"job id of a hidden file", [](TicketSettings& s) { s.jobId = ".q3"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"job id like an option", [](TicketSettings& s) { s.jobId = "-rf"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"job id of non-ASCII letters", [](TicketSettings& s) { s.jobId = "Auftrag-Mu\xCC\x88ller"; },
       std::string(mervalox::apps::kJobIdNotAToken)},
      {"right-to-left override in the job name", [](TicketSettings& s) { s.jobName = "report\u202Efdp.exe"; },
       "the job name holds the bidirectional control U+202E (at byte 6), " +
           std::string(mervalox::apps::kBidiControlInName)},
      {"right-to-left mark in the job name", [](TicketSettings& s) { s.jobName = "a\u200F"; },
       "the job name holds the bidirectional control U+200F (at byte 1), " +
           std::string(mervalox::apps::kBidiControlInName)},
      {"isolate in the media size name", [](TicketSettings& s) { s.media.sizeName = "\u2066A4"; },
       "the media size name holds the bidirectional control U+2066 (at byte 0), " +
           std::string(mervalox::apps::kBidiControlInName)},
      {"Arabic letter mark in the document's name", [](TicketSettings&) {},
       "the document's name holds the bidirectional control U+61C (at byte 2), " +
           std::string(mervalox::apps::kBidiControlInName),
       "/jobs/q3\u061Cx.pdf"},
      {"job name of 1024 characters", [](TicketSettings& s) { s.jobName = std::string(1024, 'n'); },
       "the job name is 1024 characters long; at most 1023 fit a ticket"},
      {"page range that does not parse", [](TicketSettings& s) { s.pageRanges = "1-3;5"; },
       "page range '1-3;5' does not parse; write it as in 1-3,7,10-12"},
      {"page range with words", [](TicketSettings& s) { s.pageRanges = "all"; },
       "page range 'all' does not parse; write it as in 1-3,7,10-12"},
      {"page range with an empty entry", [](TicketSettings& s) { s.pageRanges = "1,,2"; },
       "page range '1,,2' does not parse; write it as in 1-3,7,10-12"},
      {"page range open at the start", [](TicketSettings& s) { s.pageRanges = "-4"; },
       "page range '-4' does not parse; write it as in 1-3,7,10-12"},
      {"page range with two dashes", [](TicketSettings& s) { s.pageRanges = "4--"; },
       "page range '4--' does not parse; write it as in 1-3,7,10-12"},
      {"a page after a range to the end", [](TicketSettings& s) { s.pageRanges = "3-,1,5"; },
       "page range '3-,1,5' lists page 5 twice; name each page once"},
      {"two ranges to the end", [](TicketSettings& s) { s.pageRanges = "7-,2-"; },
       "page range '7-,2-' lists page 7 twice; name each page once"},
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
      {"overlapping page ranges", [](TicketSettings& s) { s.pageRanges = "1-3,2-5"; },
       "page range '1-3,2-5' lists page 2 twice; name each page once"},
      {"a page inside an earlier range", [](TicketSettings& s) { s.pageRanges = "9,1-10"; },
       "page range '9,1-10' lists page 9 twice; name each page once"},
      {"a page repeated", [](TicketSettings& s) { s.pageRanges = "2-4,9,2"; },
       "page range '2-4,9,2' lists page 2 twice; name each page once"},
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
      // Settings that contradict each other.
      {"stapled, uncollated copies",
       [](TicketSettings& s) {
         s.copies = 2;
         s.collate = false;
         s.staple = StaplePosition::TopLeft;
       },
       std::string(mervalox::apps::kStapledUncollated)},
      {"booklet with a staple position",
       [](TicketSettings& s) {
         s.booklet = true;
         s.staple = StaplePosition::DualLeft;
       },
       std::string(mervalox::apps::kBookletStapled)},
      {"booklet of uncollated copies",
       [](TicketSettings& s) {
         s.booklet = true;
         s.copies = 10;
         s.collate = false;
       },
       std::string(mervalox::apps::kBookletUncollated)},
      {"booklet turned on the long edge",
       [](TicketSettings& s) {
         s.booklet = true;
         s.sides = Sides::TwoSidedLongEdge;
       },
       std::string(mervalox::apps::kBookletLongEdge)},
      {"booklet of 10 pages",
       [](TicketSettings& s) {
         s.booklet = true;
         s.pageRanges = "1-10";
       },
       "a booklet needs a multiple of 4 pages, but page range '1-10' selects 10; choose 8 or 12"},
      {"booklet of 2 pages",
       [](TicketSettings& s) {
         s.booklet = true;
         s.pageRanges = "3,5";
       },
       "a booklet needs a multiple of 4 pages, but page range '3,5' selects 2; choose 4"},
      {"transparencies on both sides",
       [](TicketSettings& s) {
         s.media.mediaType = "transparency";
         s.sides = Sides::TwoSidedLongEdge;
       },
       "media type 'transparency' prints on one side only; a two-sided job or a booklet cannot use it"},
      {"a booklet of labels",
       [](TicketSettings& s) {
         s.media.mediaType = "Labels";
         s.booklet = true;
       },
       "media type 'Labels' prints on one side only; a two-sided job or a booklet cannot use it"},
      {"envelopes on both sides",
       [](TicketSettings& s) {
         s.media.mediaType = "envelopes";
         s.sides = Sides::TwoSidedShortEdge;
       },
       "media type 'envelopes' prints on one side only; a two-sided job or a booklet cannot use it"},
      {"a booklet of envelopes",
       [](TicketSettings& s) {
         s.media.mediaType = "Envelope";
         s.booklet = true;
       },
       "media type 'Envelope' prints on one side only; a two-sided job or a booklet cannot use it"},
      {"envelopes stapled",
       [](TicketSettings& s) {
         s.media.mediaType = "envelope";
         s.staple = StaplePosition::TopLeft;
       },
       "media type 'envelope' cannot be stapled; leave out the staple"},
      {"labels stapled",
       [](TicketSettings& s) {
         s.media.mediaType = "labels";
         s.staple = StaplePosition::DualLeft;
       },
       "media type 'labels' cannot be stapled; leave out the staple"},
      {"a booklet of tabs",
       [](TicketSettings& s) {
         s.media.mediaType = "tabs";
         s.booklet = true;
       },
       "media type 'tabs' cannot be folded into a booklet; leave out the booklet"},
      // Documents that are neither a URL nor a path.
      {"no scheme", [](TicketSettings&) {},
       "the document 'ht tp://x/a.pdf' is neither a URL nor a path: 'ht tp' is no URL scheme",
       "ht tp://x/a.pdf"},
      {"a scheme of digits", [](TicketSettings&) {},
       "the document '1a:/b' is neither a URL nor a path: '1a' is no URL scheme", "1a:/b"},
      {"an http URL without a host", [](TicketSettings&) {},
       "the document 'http:report.pdf' is a URL of scheme http without a host", "http:report.pdf"},
      {"an https URL with a port but no host", [](TicketSettings&) {},
       "the document 'https://:443/a.pdf' is a URL of scheme https without a host", "https://:443/a.pdf"},
      {"a network path without a share", [](TicketSettings&) {},
       "the document '\\\\server' is a network path without a share", "\\\\server"},
      {"a URL that grows too long when encoded", [](TicketSettings&) {},
       "the document URL is 6008 characters long once percent-encoded; at most 4095 fit a ticket",
       "/" + std::string(2000, ' ')},
  };
  for (const BadCase& c : cases) {
    TicketSettings settings;
    c.change(settings);
    std::string out = "left over";
    EXPECT_FALSE(JdfTicketEncoder().Encode(c.url, settings, out)) << c.name;
    EXPECT_EQ(out, c.reason) << c.name;
    // jdf-encode's check before it connects gives the service's verdict.
    EXPECT_EQ(mervalox::apps::CheckTicketSettings(c.url, settings).value_or("(accepted)"), c.reason)
        << c.name;
  }
}

TEST(JdfTicketEncoderTest, MakesAValidUriOfWhatTheUserGives) {
  struct Row {
    const char* given;
    const char* uri;
  };
  for (const Row& r : {
           Row{"https://example.com/a b.pdf", "https://example.com/a%20b.pdf"},
           Row{"https://example.com/a%20b.pdf", "https://example.com/a%20b.pdf"},  // escapes kept
           Row{"https://example.com/50%.pdf", "https://example.com/50%25.pdf"},    // a '%' of no escape
           Row{"http://user@[::1]:8080/x?a=1#p2", "http://user@[::1]:8080/x?a=1#p2"},
           Row{"https://example.com/x#a#b", "https://example.com/x#a%23b"},
           Row{"https://example.com/\xC3\xA9t\xC3\xA9.pdf", "https://example.com/%C3%A9t%C3%A9.pdf"},
           Row{"https://example.com/[1]{2}<3>\"4\"\\5^6`7|8",
               "https://example.com/%5B1%5D%7B2%7D%3C3%3E%224%22%5C5%5E6%607%7C8"},
           Row{"file:///jobs/a.pdf", "file:///jobs/a.pdf"},
           Row{"/jobs/a b?#%.pdf", "file:///jobs/a%20b%3F%23%25.pdf"},
           Row{"C:\\Jobs\\a b.pdf", "file:///C:/Jobs/a%20b.pdf"},
           Row{"d:/jobs/a.pdf", "file:///d:/jobs/a.pdf"},
           Row{"\\\\printsrv\\jobs\\a b.pdf", "file://printsrv/jobs/a%20b.pdf"},
           Row{"jobs/a b.pdf", "jobs/a%20b.pdf"},
           Row{"report.pdf?v=2", "report.pdf%3Fv=2"},
           Row{"urn:isbn:0451450523", "urn:isbn:0451450523"},
           Row{"cid:part1@example.com", "cid:part1@example.com"},
       }) {
    const auto result = ToDocumentUri(r.given);
    ASSERT_TRUE(result.uri) << r.given;
    EXPECT_EQ(result.uri->uri, r.uri) << r.given;
  }
}

TEST(JdfTicketEncoderTest, KnowsTheCommonSheetSizes) {
  struct Row {
    const char* name;
    double width;
    double height;
  };
  for (const Row& r :
       {Row{"A3", 841.89, 1190.551}, Row{"a4", 595.276, 841.89}, Row{"A5", 419.528, 595.276},
        Row{"Letter", 612, 792}, Row{"LEGAL", 612, 1008}, Row{"Tabloid", 792, 1224},
        Row{"iso_a4_210x297mm", 595.276, 841.89}, Row{"NA_LETTER_8.5X11IN", 612, 792},
        Row{"SRA3", 907.087, 1275.591}, Row{"A0", 2383.937, 3370.394}, Row{"11x17", 792, 1224}}) {
    const auto size = FindMediaSize(r.name);
    ASSERT_TRUE(size) << r.name;
    EXPECT_EQ(size->widthPoints, r.width) << r.name;
    EXPECT_EQ(size->heightPoints, r.height) << r.name;
  }
  EXPECT_FALSE(FindMediaSize("A44"));
  EXPECT_FALSE(FindMediaSize(""));
  EXPECT_FALSE(FindMediaSize("iso_a4"));
}

// A PWG self-describing name says its size: each known one is the size the table gives, to the
// thousandth of a point the sizes are rounded to, and no name stands for two sizes.
TEST(JdfTicketEncoderTest, EveryPwgNameIsTheSizeItSays) {
  std::set<std::string> names;
  for (const mervalox::apps::NamedMedia& media : mervalox::apps::KnownMedia()) {
    for (const char* name : {media.name, media.pwgName, media.alias}) {
      if (name == nullptr) continue;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(names.insert(lower).second) << name << " names two sizes";
    }
    if (media.pwgName == nullptr) continue;
    const std::string pwg = media.pwgName;
    const std::string dimensions = pwg.substr(pwg.rfind('_') + 1);
    const std::size_t by = dimensions.find('x');
    const bool inches = dimensions.ends_with("in");
    ASSERT_TRUE(by != std::string::npos && (inches || dimensions.ends_with("mm"))) << pwg;
    const double perUnit = inches ? 72 : 72 / 25.4;
    const double shortSide = std::stod(dimensions.substr(0, by)) * perUnit;
    const double longSide = std::stod(dimensions.substr(by + 1, dimensions.size() - by - 3)) * perUnit;
    EXPECT_NEAR(media.size.widthPoints, shortSide, 0.0005) << pwg;
    EXPECT_NEAR(media.size.heightPoints, longSide, 0.0005) << pwg;
  }
}

// A name the ticket does not know is told with the ones a typing slip most likely meant.
TEST(JdfTicketEncoderTest, NamesTheNearestSheetSizesOfAnUnknownOne) {
  struct Row {
    const char* typed;
    std::vector<std::string> nearest;
  };
  for (const Row& r : {Row{"A44", {"A4", "A0", "A1"}},
                       Row{"leter", {"Letter", "Tabloid", "Ledger"}},  // Tabloid is na_ledger_11x17in
                       Row{"iso_a4_210x296mm", {"A4", "A2", "B4"}}, Row{"sra-3", {"SRA3", "SRA4", "A3"}}})
    EXPECT_EQ(mervalox::apps::NearestMediaNames(r.typed), r.nearest) << r.typed;
}

// The sample ticket files are jobs a press accepts.
TEST(JdfTicketEncoderTest, EverySampleTicketFileMakesATicket) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MERVALOX_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    TicketSettings settings;
    mervalox::apps::ReadTicketFile(entry.path().string(), settings);
    std::string out;
    ASSERT_TRUE(ExampleEncoder().Encode("report.pdf", settings, out)) << entry.path() << ": " << out;
    EXPECT_EQ(CheckTicket(out), std::vector<std::string>()) << entry.path();
  }
  EXPECT_GE(files, 4u);
}

// The tickets in docs/jdf-tickets.md are what the encoder writes; the tool
// jdf_ticket_examples rewrites them after a change.
TEST(JdfTicketEncoderTest, TheDocumentedTicketsAreWhatTheEncoderWrites) {
  std::ifstream file(MERVALOX_TICKETS_DOC, std::ios::binary);
  ASSERT_TRUE(file) << MERVALOX_TICKETS_DOC;
  const std::string doc((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> unknown;
  const std::string rewritten = mervalox::testing::WithExampleTickets(doc, unknown);
  EXPECT_EQ(unknown, std::vector<std::string>());
  EXPECT_NE(doc.find("<!-- ticket: booklet-a4 -->"), std::string::npos);
  EXPECT_TRUE(rewritten == doc) << "run jdf_ticket_examples " << MERVALOX_TICKETS_DOC;
}

}  // namespace
