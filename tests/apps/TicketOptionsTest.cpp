#include "TicketOptions.h"

#include <gtest/gtest.h>

#include "DocumentReference.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mervalox::apps::ReadTicketJson;
using mervalox::apps::TicketFileError;
using mervalox::apps::TicketOptions;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::Media;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

TEST(TicketOptionsTest, ReadsEverySettingFromATicketFile) {
  TicketSettings settings;
  ReadTicketJson(R"({
    "jobId": "J-42", "jobName": "Q3 report", "copies": 25,
    "media": {"sizeName": "Letter", "widthPoints": 600.5, "heightPoints": 800,
              "mediaType": "Transparency", "weightGsm": 120},
    "sides": "two-sided-short-edge", "colorMode": "monochrome", "collate": false,
    "staple": "dual-top", "booklet": true, "outputBin": "stacker-1", "pageRanges": "1-3,7",
    "numberUp": 4, "numberUpOrder": "tb-rl", "cover": "both-sides",
    "coverStock": {"mediaType": "cover", "weightGsm": 300}, "insertPages": "5,9",
    "insertStock": {"mediaType": "Yellow", "weightGsm": 90}, "finishedWidthPoints": 419.5,
    "finishedHeightPoints": 595, "bleedPoints": 8.5, "holes": "us-3", "fold": "z",
    "customerName": "Acme", "customerJobId": "PO-7", "deadline": "2027-01-15T17:00:00Z",
    "priority": 80, "operatorNote": "Proof first", "binding": "perfect", "spineWidthPoints": 12.5})",
                 "ticket.json", settings);
  TicketSettings expected;
  expected.jobId = "J-42";
  expected.jobName = "Q3 report";
  expected.copies = 25;
  expected.media = Media{"Letter", 600.5, 800, "Transparency", 120};
  expected.sides = Sides::TwoSidedShortEdge;
  expected.colorMode = ColorMode::Monochrome;
  expected.collate = false;
  expected.staple = StaplePosition::DualTop;
  expected.booklet = true;
  expected.outputBin = "stacker-1";
  expected.pageRanges = "1-3,7";
  expected.numberUp = 4;
  expected.numberUpOrder = NUpOrder::TopToBottomRightToLeft;
  expected.cover = CoverPrinting::BothSides;
  expected.coverStock = {"cover", 300};
  expected.insertPages = "5,9";
  expected.insertStock = {"Yellow", 90};
  expected.finishedWidthPoints = 419.5;
  expected.finishedHeightPoints = 595;
  expected.bleedPoints = 8.5;
  expected.holes = HolePattern::Us3;
  expected.fold = Fold::Z;
  expected.customerName = "Acme";
  expected.customerJobId = "PO-7";
  expected.deadline = "2027-01-15T17:00:00Z";
  expected.priority = 80;
  expected.operatorNote = "Proof first";
  expected.perfectBound = true;
  expected.spineWidthPoints = 12.5;
  EXPECT_EQ(settings, expected);

  // What --check prints is a ticket file of the same settings, and so are the defaults.
  for (const TicketSettings& written : {expected, TicketSettings{}}) {
    TicketSettings read;
    read.copies = 7;
    ReadTicketJson(mervalox::apps::TicketJson(written), "checked.json", read);
    EXPECT_EQ(read, written);
  }
}

TEST(TicketOptionsTest, KeysLeftOutKeepTheirValue) {
  TicketSettings settings;
  settings.jobId = "kept";
  ReadTicketJson(R"({"copies": 3, "media": {"weightGsm": 0}})", "t.json", settings);
  TicketSettings expected;
  expected.jobId = "kept";
  expected.copies = 3;
  expected.media.weightGsm = 0;
  EXPECT_EQ(settings, expected);
}

TEST(TicketOptionsTest, AWholeNumberWrittenWithAFractionIsACount) {
  TicketSettings settings;
  ReadTicketJson(R"({"copies": 3.0})", "t.json", settings);
  EXPECT_EQ(settings.copies, 3);
}

// Each refusal names the file, the line and column of the offending key or value, and says what
// is wrong in a sentence.
TEST(TicketOptionsTest, RefusesAFileItCannotReadAsSettings) {
  struct Case {
    const char* json;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"copies": 2, "colour": "mono"})",
       "t.json:1:15: unknown key \"colour\" (the nearest known here: colorMode, cover or copies)"},
      {"{\n  \"media\": {\"size\": \"A4\"}}",
       "t.json:2:13: unknown key \"size\" (the nearest known here: sizeName, widthPoints or heightPoints)"},
      {R"({"job\nName": "x"})",
       "t.json:1:2: unknown key \"job\\nName\" (the nearest known here: jobName, jobId or collate)"},
      {R"({"copies": 2, "copies": 3})",
       "t.json:1:15: key \"copies\" is given twice in one object; give each "
       "setting once"},
      {R"({"media": {"weightGsm": 90, "weightGsm": 90}})",
       "t.json:1:29: key \"weightGsm\" is given twice in one object; give each setting once"},
      {R"({"copies": "2"})", "t.json:1:12: \"copies\" must be a whole number, not the text \"2\""},
      {R"({"copies": 2.5})", "t.json:1:12: \"copies\" 2.5 is not a whole number (1 to 9999 copies)"},
      {R"({"copies": 3000000000})", "t.json:1:12: \"copies\" 3000000000 is out of range: 1 to 9999 copies"},
      {R"({"copies": -3000000000})", "t.json:1:12: \"copies\" -3000000000 is out of range: 1 to 9999 copies"},
      {R"({"copies": 1e400})", "t.json:1:12: \"copies\" 1e400 is out of range: 1 to 9999 copies"},
      {R"({"copies": 0})", "t.json:1:12: \"copies\" 0 is out of range: 1 to 9999 copies"},
      {R"({"copies": 10000})", "t.json:1:12: \"copies\" 10000 is out of range: 1 to 9999 copies"},
      {R"({"media": {"weightGsm": 1e999}})",
       "t.json:1:25: \"weightGsm\" 1e999 is out of range: 0 or 20 to 1000 g/m2"},
      {R"({"media": {"weightGsm": 1e9}})",
       "t.json:1:25: \"weightGsm\" 1e9 is out of range: 0 or 20 to 1000 g/m2"},
      {R"({"media": {"widthPoints": 1e7}})",
       "t.json:1:27: \"widthPoints\" 1e7 is out of range: 0 or 72 to 14400 points"},
      {R"({"media": {"heightPoints": 1e-3}})",
       "t.json:1:28: \"heightPoints\" 1e-3 is out of range: 0 or 72 to 14400 points"},
      {R"({"tags": [1e400]})", "t.json:1:11: the number 1e400 is too large for any setting"},
      {R"({"numberUp": 32})", "t.json:1:14: \"numberUp\" 32 is out of range: 1 to 16 pages a side"},
      {R"({"priority": 101})", "t.json:1:14: \"priority\" 101 is out of range: 0 to 100"},
      {R"({"bleedPoints": -1})", "t.json:1:17: \"bleedPoints\" -1 is out of range: 0 to 72 points"},
      {R"({"coverStock": {"weightGsm": 5}})",
       "t.json:1:30: \"weightGsm\" 5 is out of range: 0 or 20 to 1000 g/m2"},
      {R"({"insertStock": {"size": "A4"}})",
       "t.json:1:18: unknown key \"size\" (the nearest known here: mediaType or weightGsm)"},
      {R"({"fold": "gate"})", "t.json:1:10: \"fold\" \"gate\" is not one of half, letter, none, z"},
      {R"({"collate": "yes"})", "t.json:1:13: \"collate\" must be true or false, not the text \"yes\""},
      {R"({"booklet": 1})", "t.json:1:13: \"booklet\" must be true or false, not the number 1"},
      {R"({"jobName": null})", "t.json:1:13: \"jobName\" must be a string, not null"},
      {R"({"jobName": 7})", "t.json:1:13: \"jobName\" must be a string, not the number 7"},
      {"{\"jobName\": \"Z\xC3\xBCrich\", \"jobId\": false}",
       "t.json:1:32: \"jobId\" must be a string, not false"},
      {R"({"media": "A4"})", "t.json:1:11: \"media\" must be a JSON object, not the text \"A4\""},
      {R"({"media": {"widthPoints": "wide"}})",
       "t.json:1:27: \"widthPoints\" must be a number, not the text \"wide\""},
      {R"({"sides": "duplex"})",
       "t.json:1:11: \"sides\" \"duplex\" is not one of one-sided, two-sided-long-edge, "
       "two-sided-short-edge"},
      {R"({"staple": [1]})",
       "t.json:1:12: \"staple\" must be one of bottom-left, bottom-right, dual-left, dual-top, none, "
       "top-left, "
       "top-right, not a list"},
      {R"(  [1, 2])", "t.json:1:3: the ticket must be a JSON object, not a list"},
      {R"({"a": [[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]})",
       "t.json:1:22: nested more than 16 levels deep; a ticket holds one object with \"media\" inside"},
      {"{\"copies\": 2,\n \"jobName\" \"x\"}",
       "t.json:2:12: not valid JSON: syntax error while parsing object separator - unexpected string "
       "literal; expected ':'"},
      // The fault itself is told, not the key before it or the start of the file.
      {"{\n\n  \"copies\": tru\n}",
       "t.json:3:13: not valid JSON: syntax error while parsing value - invalid literal; last read: "
       "\"tru\\n\""},
      {"{\"copies\": 1,\n \"jobName\": nul}",
       "t.json:2:13: not valid JSON: syntax error while parsing value - invalid literal; last read: "
       "\"nul}\""},
      {"{\"jobName\": \"a\x01\"}",
       "t.json:1:13: not valid JSON: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001; last read: \"\\\"a\\u0001\""},
      {"",
       "t.json:1:1: not valid JSON: syntax error while parsing value - unexpected end of input; expected "
       "'[', "
       "'{', or a literal"},
  };
  for (const Case& c : cases) {
    TicketSettings settings;
    try {
      ReadTicketJson(c.json, "t.json", settings);
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const TicketFileError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.json;
    }
    EXPECT_EQ(settings, TicketSettings()) << "a refused file changed the settings: " << c.json;
  }
}

TEST(TicketOptionsTest, RefusesTextThatIsNotJson) {
  TicketSettings settings;
  EXPECT_THROW(ReadTicketJson("{\"copies\": ", "t.json", settings), TicketFileError);
  EXPECT_THROW(ReadTicketJson("{\"jobName\": \"\xC3\"}", "t.json", settings), TicketFileError);
}

// However large the file and whatever it holds, a refusal is one short line that quotes a few
// dozen of its characters and says where the fault is.
TEST(TicketOptionsTest, ARefusalOfALargeFileIsOneShortLine) {
  constexpr std::size_t kMegabyte = 1 << 20;
  struct Case {
    std::string json;
    std::string where;
  };
  const std::vector<Case> cases = {
      {std::string(kMegabyte, '\x01'), "t.json:1:1: "},
      {"{" + std::string(kMegabyte, '\x7F'), "t.json:1:2: "},
      {"{\"jobName\": \"" + std::string(kMegabyte, '\x1B') + "\"}", "t.json:1:13: "},
      {std::string(kMegabyte / 2, '\n') + "\r\t" + std::string(kMegabyte / 2, '\x02'), "t.json:524289:3: "},
      {"{\"" + std::string(25000, 'k') + "\": 1}", "t.json:1:2: unknown key \"kkkkkkkkk"},
      {"{\"sides\": \"" + std::string(25000, 's') + "\"}", "t.json:1:11: \"sides\" \"sssssss"},
      {"{\"copies\": " + std::string(25000, '9') + "}", "t.json:1:12: \"copies\" 9999999"},
      {"{\"copies\": \"" + std::string(25000, '\x05') + "\"}", "t.json:1:12: "},
  };
  for (const Case& c : cases) {
    TicketSettings settings;
    try {
      ReadTicketJson(c.json, "t.json", settings);
      ADD_FAILURE() << c.where << ": accepted";
    } catch (const TicketFileError& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.rfind(c.where, 0), 0u) << what.substr(0, 200);
      EXPECT_LT(what.size(), 300u) << what.substr(0, 400);
      EXPECT_EQ(what.find('\n'), std::string::npos) << what.substr(0, 400);
    }
  }
}

TEST(TicketOptionsTest, RefusesATicketFileThatNeverEnds) {
  TicketSettings settings;
  try {
    mervalox::apps::ReadTicketFile("/dev/zero", settings);
    ADD_FAILURE() << "an endless file was accepted";
  } catch (const TicketFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "/dev/zero: larger than 1048576 bytes; a ticket file holds a few settings");
  }
  EXPECT_THROW(mervalox::apps::ReadTicketFile("/nonexistent/ticket.json", settings), TicketFileError);
}

// The sample ticket holds exactly the keys the README lists, and reads as settings.
TEST(TicketOptionsTest, TheSampleTicketHoldsEveryKeyTheReadmeLists) {
  const auto read = [](const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  const std::string readme = read(MERVALOX_SOURCE_DIR "/README.md");
  const std::string opening = "The keys are those of `TicketSettings` (";
  const std::size_t start = readme.find(opening);
  ASSERT_NE(start, std::string::npos);
  const std::string list =
      readme.substr(start + opening.size(), readme.find(");", start) - start - opening.size());
  std::set<std::string> listed;
  for (std::size_t at = list.find('`'); at != std::string::npos;
       at = list.find('`', list.find('`', at + 1) + 1))
    listed.insert(list.substr(at + 1, list.find('`', at + 1) - at - 1));

  const std::string example = MERVALOX_SOURCE_DIR "/examples/ticket.json";
  const nlohmann::json sample = nlohmann::json::parse(read(example));
  std::set<std::string> held;
  for (const auto& [key, value] : sample.items()) {
    held.insert(key);
    if (value.is_object())
      for (const auto& [inner, ignored] : value.items()) held.insert(inner);
  }
  EXPECT_EQ(held, listed);
  TicketSettings settings;
  EXPECT_NO_THROW(mervalox::apps::ReadTicketFile(example, settings));
}

// Parses `args` as jdf-encode's ticket options and applies them over `settings`.
void ParseAndApply(std::vector<std::string> args, TicketSettings& settings) {
  CLI::App app;
  const TicketOptions options(app);
  args.insert(args.begin(), "jdf-encode");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  app.parse(static_cast<int>(argv.size()), argv.data());
  options.Apply(settings);
}

// The man page lists the sheet sizes as --list-media prints them.
TEST(TicketOptionsTest, TheManPageListsEverySheetSize) {
  std::ifstream in(MERVALOX_SOURCE_DIR "/docs/man/jdf-encode.1");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
    page.erase(at, 1);
  const std::string table = mervalox::apps::KnownMediaTable();
  EXPECT_NE(page.find(".ft CR\n" + table + ".ft R\n"), std::string::npos) << table;
}

TEST(TicketOptionsTest, OptionsOverrideTheFileAndLeaveTheRest) {
  TicketSettings settings;
  ReadTicketJson(R"({"jobId": "from-file", "copies": 5, "collate": true, "media": {"sizeName": "A3"}})",
                 "t.json", settings);
  ParseAndApply({"--copies",
                 "7",
                 "--no-collate",
                 "--sides",
                 "two-sided-long-edge",
                 "--color-mode",
                 "monochrome",
                 "--staple",
                 "top-right",
                 "--width",
                 "600.5",
                 "--pages",
                 "2-4",
                 "--output-bin",
                 "tray-2",
                 "--booklet",
                 "--number-up",
                 "2",
                 "--number-up-order",
                 "rl-tb",
                 "--cover",
                 "outside",
                 "--cover-media-type",
                 "cover",
                 "--cover-weight",
                 "250",
                 "--insert-pages",
                 "3",
                 "--insert-media-type",
                 "tabs",
                 "--insert-weight",
                 "160",
                 "--finished-width",
                 "400",
                 "--finished-height",
                 "500",
                 "--bleed",
                 "9",
                 "--holes",
                 "iso-4",
                 "--fold",
                 "letter",
                 "--customer-name",
                 "Ann Lee",
                 "--customer-job-id",
                 "C-1",
                 "--deadline",
                 "2027-02-01T09:00:00Z",
                 "--priority",
                 "0",
                 "--operator-note",
                 "Rush"},
                settings);
  TicketSettings expected;
  expected.jobId = "from-file";
  expected.copies = 7;
  expected.collate = false;
  expected.media.sizeName = "A3";
  expected.media.widthPoints = 600.5;
  expected.sides = Sides::TwoSidedLongEdge;
  expected.colorMode = ColorMode::Monochrome;
  expected.staple = StaplePosition::TopRight;
  expected.booklet = true;
  expected.pageRanges = "2-4";
  expected.outputBin = "tray-2";
  expected.numberUp = 2;
  expected.numberUpOrder = NUpOrder::RightToLeftTopToBottom;
  expected.cover = CoverPrinting::OutsideOnly;
  expected.coverStock = {"cover", 250};
  expected.insertPages = "3";
  expected.insertStock = {"tabs", 160};
  expected.finishedWidthPoints = 400;
  expected.finishedHeightPoints = 500;
  expected.bleedPoints = 9;
  expected.holes = HolePattern::Iso4;
  expected.fold = Fold::Letter;
  expected.customerName = "Ann Lee";
  expected.customerJobId = "C-1";
  expected.deadline = "2027-02-01T09:00:00Z";
  expected.priority = 0;
  expected.operatorNote = "Rush";
  EXPECT_EQ(settings, expected);
}

TEST(TicketOptionsTest, WithNoOptionsTheSettingsStayAsTheyWere) {
  TicketSettings settings;
  settings.jobName = "as read";
  settings.collate = false;
  ParseAndApply({}, settings);
  TicketSettings expected;
  expected.jobName = "as read";
  expected.collate = false;
  EXPECT_EQ(settings, expected);
}

// A flag with a negated spelling shows both spellings, and its default in words, not as "{false}".
TEST(TicketOptionsTest, HelpShowsTheDefaultsOfTheOnOffSettingsInWords) {
  CLI::App app;
  const TicketOptions options(app);
  const std::string help = app.help();
  EXPECT_EQ(help.find("{false}"), std::string::npos) << help;
  EXPECT_EQ(help.find("{true}"), std::string::npos) << help;
  for (const std::string shown : {"--collate,--no-collate", "Collate the copies (the default) or not",
                                  "--booklet,--no-booklet", "(default: not a booklet)", ":{bottom-left,"})
    EXPECT_NE(help.find(shown), std::string::npos) << "does not show " << shown << ":\n" << help;
}

TEST(TicketOptionsTest, RefusesANumberOutsideItsRangeNamingTheRange) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"--copies", "0"}, "--copies: 0 is out of range: 1 to 9999 copies"},
      {{"--copies", "2147483647"}, "--copies: 2147483647 is out of range: 1 to 9999 copies"},
      {{"--copies", "2.5"}, "--copies: 2.5 is not a whole number (1 to 9999 copies)"},
      {{"--copies", "1e400"}, "--copies: 1e400 is out of range: 1 to 9999 copies"},
      {{"--weight", "1e9"}, "--weight: 1e9 is out of range: 0 or 20 to 1000 g/m2"},
      {{"--weight", "nan"}, "--weight: nan is out of range: 0 or 20 to 1000 g/m2"},
      {{"--width", "1e7"}, "--width: 1e7 is out of range: 0 or 72 to 14400 points"},
      {{"--height", "1e-3"}, "--height: 1e-3 is out of range: 0 or 72 to 14400 points"},
      {{"--width", "-1"}, "--width: -1 is out of range: 0 or 72 to 14400 points"},
      {{"--number-up", "3.5"}, "--number-up: 3.5 is not a whole number (1 to 16 pages a side)"},
      {{"--cover-weight", "2000"}, "--cover-weight: 2000 is out of range: 0 or 20 to 1000 g/m2"},
      {{"--insert-weight", "-5"}, "--insert-weight: -5 is out of range: 0 or 20 to 1000 g/m2"},
      {{"--finished-width", "10"}, "--finished-width: 10 is out of range: 0 or 72 to 14400 points"},
      {{"--bleed", "-1"}, "--bleed: -1 is out of range: 0 to 72 points"},
      {{"--priority", "101"}, "--priority: 101 is out of range: 0 to 100"},
  };
  for (const Case& c : cases) {
    TicketSettings settings;
    try {
      ParseAndApply(c.args, settings);
      ADD_FAILURE() << c.args[0] << " " << c.args[1] << " was accepted";
    } catch (const CLI::ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The limits themselves and the zero that means "not given" are accepted.
  TicketSettings settings;
  ParseAndApply({"--copies", "9999", "--width", "72", "--height", "14400", "--weight", "0"}, settings);
  EXPECT_EQ(settings.copies, 9999);
  EXPECT_EQ(settings.media.widthPoints, 72);
  EXPECT_EQ(settings.media.heightPoints, 14400);
  EXPECT_EQ(settings.media.weightGsm, 0);
}

// One-sided is what a booklet's sides are left at; said outright beside a booklet, on the command
// line or in the file, it is refused rather than quietly printed two-sided.
TEST(TicketOptionsTest, ABookletSaidOneSidedIsRefused) {
  TicketSettings settings;
  try {
    ParseAndApply({"--booklet", "--sides", "one-sided"}, settings);
    ADD_FAILURE() << "accepted";
  } catch (const CLI::ValidationError& error) {
    EXPECT_NE(std::string(error.what()).find(mervalox::apps::kBookletOneSided), std::string::npos)
        << error.what();
  }
  try {
    ReadTicketJson(R"({"sides": "one-sided", "booklet": true})", "t.json", settings);
    ADD_FAILURE() << "accepted";
  } catch (const TicketFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "t.json:1:11: \"sides\" \"one-sided\": " + std::string(mervalox::apps::kBookletOneSided));
  }
  // Left out, the sides are the booklet's.
  TicketSettings booklet;
  ParseAndApply({"--booklet"}, booklet);
  EXPECT_TRUE(booklet.booklet);
  ReadTicketJson(R"({"booklet": true, "sides": "two-sided-short-edge"})", "t.json", booklet);
}

TEST(TicketOptionsTest, RefusesAWordNoSettingKnowsOrANumberThatIsNone) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--sides", "sideways"},
                                               {"--staple", "middle"},
                                               {"--copies", "two"},
                                               {"--copies", "99999999999"},
                                               {"--color-mode", "colour"},
                                               {"--weight", "heavy"}}) {
    TicketSettings settings;
    EXPECT_THROW(ParseAndApply(args, settings), CLI::ParseError) << args[0] << " " << args[1];
  }
}

// The service cannot know where the user stood, so a relative path leaves jdf-encode absolute;
// URLs, absolute paths and what is no path at all go as given, for the service to judge.
TEST(DocumentReferenceTest, OnlyARelativePathIsResolvedAgainstTheCurrentDirectory) {
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string given;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"report.pdf", (std::filesystem::path(here) / "report.pdf").string()},
      {"./jobs/../q3 report.pdf", (std::filesystem::path(here) / "q3 report.pdf").string()},
      {"/srv/jobs/a.pdf", "/srv/jobs/a.pdf"},
      {"https://example.com/a b.pdf", "https://example.com/a b.pdf"},
      {"file:///srv/a.pdf", "file:///srv/a.pdf"},
      {"C:\\jobs\\a.pdf", "C:\\jobs\\a.pdf"},
      {"\\\\server\\share\\a.pdf", "\\\\server\\share\\a.pdf"},
      {"a:b.pdf", "a:b.pdf"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mervalox::apps::ResolveDocumentReference(c.given), c.sent) << c.given;
}

}  // namespace
