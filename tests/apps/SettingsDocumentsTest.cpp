// The settings table against what a user reads: the README, the man pages and --help give each
// setting the default and the range the runtime uses; and the runtime reads each as its row says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Settings.h"
#include "quorl/diag/RecordCapture.h"

namespace {

using quorl::ipc::stream::SettingRow;
using quorl::ipc::stream::Settings;
using quorl::ipc::stream::SettingTable;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A man page as it reads: no font changes, plain hyphens.
std::string Unroff(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// What a document says of `name`: its README row, its man page paragraph (.TP to the next
// macro that starts another), its --help lines (the one naming it and those indented below it).
// Empty when the document does not name it.
std::string ReadmeEntry(const std::string& readme, const std::string& name) {
  for (const std::string& line : Lines(readme))
    if (line.rfind("| `" + name + "` |", 0) == 0) return line;
  return "";
}

std::string ManEntry(const std::string& page, const std::string& name) {
  const std::vector<std::string> lines = Lines(Unroff(page));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".B", 0) != 0 || !std::regex_search(line, std::regex("\\b" + name + "\\b"))) continue;
    std::string entry = line;
    for (std::size_t j = i + 1; j < lines.size() && lines[j].rfind(".", 0) != 0; ++j) entry += " " + lines[j];
    return entry;
  }
  return "";
}

std::string HelpEntry(const std::string& help, const std::string& name) {
  const std::vector<std::string> lines = Lines(help);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_search(lines[i], std::regex("^  " + name + "( |$)"))) continue;
    std::string entry = lines[i];
    for (std::size_t j = i + 1; j < lines.size() && lines[j].rfind("    ", 0) == 0; ++j)
      entry += " " + lines[j];
    return entry;
  }
  return "";
}

// Whether `entry` says "default N" and "LOW to HIGH" with the row's numbers, whole.
bool HasNumber(const std::string& entry, const std::string& text) {
  return std::regex_search(entry, std::regex("(^|[^0-9])" + text + "($|[^0-9])"));
}

std::string Problem(std::string entry, const SettingRow& row) {
  entry = std::regex_replace(entry, std::regex("\\s+"), " ");
  const std::string range = std::to_string(row.low) + " to " + std::to_string(row.high);
  std::string problem;
  if (!HasNumber(entry, "default " + std::to_string(row.Default())))
    problem += " does not say 'default " + std::to_string(row.Default()) + "';";
  if (!HasNumber(entry, range)) problem += " does not say '" + range + "';";
  return problem;
}

struct Document {
  std::string what;  // as the failure names it
  std::string text;
  std::string (*entry)(const std::string&, const std::string&);
  int names;  // the readers whose settings it must name (SettingRow::Reader bits)
};

std::string Help(const char* program) {
  const auto run = mervalox::testing::Run(program, {"--help"}, {}, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << program << " --help: " << run.err;
  return run.out;
}

TEST(SettingsDocumentsTest, EveryDocumentGivesEachSettingTheCodesDefaultAndRange) {
  const std::string source = MERVALOX_SOURCE_DIR;
  const Document documents[] = {
      {"README.md", ReadFile(source + "/README.md"), ReadmeEntry, SettingRow::kBoth},
      {"jdf-encoder-server(1)", ReadFile(source + "/docs/man/jdf-encoder-server.1"), ManEntry,
       SettingRow::kServer},
      {"jdf-encode(1)", ReadFile(source + "/docs/man/jdf-encode.1"), ManEntry, SettingRow::kClient},
      {"jdf-encoder-server --help", Help(JDF_ENCODER_SERVER), HelpEntry, SettingRow::kServer},
      {"jdf-encode --help", Help(JDF_ENCODE), HelpEntry, SettingRow::kClient},
  };
  for (const Document& document : documents) {
    ASSERT_FALSE(document.text.empty()) << document.what;
    for (const SettingRow& row : SettingTable()) {
      const std::string entry = document.entry(document.text, row.name);
      const std::string wanted = std::string(row.summary) + " (default " + std::to_string(row.Default()) +
                                 "; " + std::to_string(row.low) + " to " + std::to_string(row.high) + ")";
      if (entry.empty()) {
        EXPECT_EQ(document.names & row.readBy, 0)
            << document.what << " does not name " << row.name << ": " << wanted;
        continue;
      }
      EXPECT_EQ(Problem(entry, row), "")
          << document.what << " on " << row.name << ": " << entry << "\n  the code: " << wanted;
    }
  }
}

// docs/ states a default in its own words where it tells of a setting: "`NAME` (default 1 MiB/s",
// "`NAME` channels (default 1024)", "`NAME` (5 s)". Each must be the code's.
TEST(SettingsDocumentsTest, TheDesignNotesStateTheCodesDefaults) {
  const std::string source = MERVALOX_SOURCE_DIR;
  int stated = 0;
  for (const char* page : {"socket-transport.md", "windows.md", "benchmarks.md", "jdf-tickets.md"}) {
    const std::string text = std::regex_replace(ReadFile(source + "/docs/" + page), std::regex("\\s+"), " ");
    for (const SettingRow& row : SettingTable()) {
      const std::regex statement("`" + std::string(row.name) +
                                 "`[^`(]{0,30}\\((default )?([0-9]+) ?(KiB|MiB|GiB|ms|s)?\\b");
      for (std::sregex_iterator it(text.begin(), text.end(), statement), end; it != end; ++it) {
        const std::string unit = (*it)[3];
        const bool time = std::string(row.name).ends_with("_MS");
        const std::uint64_t scale = unit == "KiB"   ? 1u << 10
                                    : unit == "MiB" ? 1u << 20
                                    : unit == "GiB" ? 1u << 30
                                    : unit == "s"   ? (time ? 1000 : 1)
                                                    : 1;
        EXPECT_EQ(std::stoull((*it)[2]) * scale, row.Default()) << page << ": " << it->str();
        ++stated;
      }
    }
  }
  EXPECT_GT(stated, 0) << "no default found in docs/: the pattern no longer fits how they are written";
}

class SettingsFromEnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const SettingRow& row : SettingTable()) unsetenv(row.name);
  }
};

TEST_F(SettingsFromEnvironmentTest, EachRowTakesItsBoundsAndRefusesPastThem) {
  for (const SettingRow& row : SettingTable()) {
    EXPECT_LE(row.low, row.Default()) << row.name;
    EXPECT_LE(row.Default(), row.high) << row.name;
    struct Case {
      std::uint64_t given;
      std::uint64_t taken;
      bool warned;
    };
    const Case cases[] = {{row.low, row.low, false},
                          {row.high, row.high, false},
                          {row.high + 1, row.Default(), true},
                          {row.low - 1, row.Default(), true}};
    for (const Case& c : cases) {
      if (row.low == 0 && c.given == row.low - 1) continue;
      setenv(row.name, std::to_string(c.given).c_str(), 1);
      quorl::diag::RecordCapture capture;
      const Settings settings = Settings::FromEnvironment();
      EXPECT_EQ(row.get(settings), c.taken) << row.name << "=" << c.given;
      const auto records = capture.Fatals();
      ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << row.name << "=" << c.given;
      if (c.warned)
        EXPECT_NE(records[0].text.find(std::to_string(row.low) + " to " + std::to_string(row.high)),
                  std::string::npos)
            << records[0].text;
    }
    unsetenv(row.name);
  }
}

}  // namespace
