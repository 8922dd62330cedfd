#include "TicketOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mervalox::apps::ReadTicketJson;
using mervalox::apps::TicketFileError;
using mervalox::apps::TicketOptions;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Media;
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
    "staple": "dual-top", "booklet": true, "outputBin": "stacker-1", "pageRanges": "1-3,7"})",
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
  EXPECT_EQ(settings, expected);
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

TEST(TicketOptionsTest, RefusesAFileItCannotReadAsSettings) {
  struct Case {
    const char* json;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"copies": 2, "colour": "mono"})",
       "t.json: unknown key \"colour\" (known: jobId, jobName, copies, media, sides, colorMode, collate, "
       "staple, "
       "booklet, outputBin, pageRanges)"},
      {R"({"media": {"size": "A4"}})",
       "t.json: \"media\": unknown key \"size\" (known: sizeName, widthPoints, heightPoints, mediaType, "
       "weightGsm)"},
      {R"({"copies": "2"})", "t.json: \"copies\" must be a whole number, not string \"2\""},
      {R"({"copies": 2.5})", "t.json: \"copies\" must be a whole number, not number 2.5"},
      {R"({"copies": 3000000000})", "t.json: \"copies\" 3000000000 does not fit a 32-bit number"},
      {R"({"copies": -3000000000})", "t.json: \"copies\" -3000000000 does not fit a 32-bit number"},
      {R"({"collate": "yes"})", "t.json: \"collate\" must be true or false, not string \"yes\""},
      {R"({"booklet": 1})", "t.json: \"booklet\" must be true or false, not number 1"},
      {R"({"jobName": 7})", "t.json: \"jobName\" must be a string, not number 7"},
      {R"({"media": "A4"})", "t.json: \"media\": must be a JSON object, not string"},
      {R"({"media": {"widthPoints": "wide"}})",
       "t.json: \"media\": \"widthPoints\" must be a number, not string \"wide\""},
      {R"({"sides": "duplex"})",
       "t.json: \"sides\" \"duplex\" is not one of one-sided, two-sided-long-edge, two-sided-short-edge"},
      {R"({"staple": 1})",
       "t.json: \"staple\" must be one of bottom-left, bottom-right, dual-left, dual-top, none, top-left, "
       "top-right, not number 1"},
      {R"([1, 2])", "t.json: must be a JSON object, not array"},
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

TEST(TicketOptionsTest, OptionsOverrideTheFileAndLeaveTheRest) {
  TicketSettings settings;
  ReadTicketJson(R"({"jobId": "from-file", "copies": 5, "collate": true, "media": {"sizeName": "A3"}})",
                 "t.json", settings);
  ParseAndApply(
      {"--copies", "7", "--no-collate", "--sides", "two-sided-long-edge", "--color-mode", "monochrome",
       "--staple", "top-right", "--width", "-1", "--pages", "2-4", "--output-bin", "tray-2", "--booklet"},
      settings);
  TicketSettings expected;
  expected.jobId = "from-file";
  expected.copies = 7;
  expected.collate = false;
  expected.media.sizeName = "A3";
  expected.media.widthPoints = -1;
  expected.sides = Sides::TwoSidedLongEdge;
  expected.colorMode = ColorMode::Monochrome;
  expected.staple = StaplePosition::TopRight;
  expected.booklet = true;
  expected.pageRanges = "2-4";
  expected.outputBin = "tray-2";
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

}  // namespace
