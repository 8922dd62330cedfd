// jdf-encoder-server and jdf-encode as a user runs them: real processes over a real socket, each
// test in a runtime directory of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "JdfSchema.h"
#include "RawPeer.h"
#include "TemporaryDirectory.h"
#include "TicketMedia.h"
#include "TicketRules.h"
#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/Transport.h"
#include "quorl/ipc/UnixSocketTransport.h"

namespace {

using mervalox::testing::ChildProcess;
using mervalox::testing::JdfSchemaFile;
using mervalox::testing::ReadFile;
using mervalox::testing::RunResult;
using mervalox::testing::TemporaryDirectory;
using mervalox::testing::UnresolvedReferences;
using mervalox::testing::ValidateAgainstSchema;
using namespace std::chrono_literals;

// Generous: the sanitizer builds start slowly. A passing test never waits this long.
constexpr auto kBound = 60s;

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Whether `text` begins with a record line of process `pid` whose own text begins with `record`:
// every record line leads with its UTC time to the millisecond and its process id.
bool StartsWithRecordOf(const std::string& text, pid_t pid, const std::string& record) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) )");
  std::smatch found;
  return std::regex_search(text, found, stamp) && found[1] == std::to_string(pid) &&
         text.compare(found.length(0), record.size(), record) == 0;
}

class ProgramsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Environment() const { return {"MERVALOX_RUNTIME_DIR=" + runtime_.Path()}; }
  std::string SocketPath() const { return runtime_.Path() + "/MERVALOX.sock"; }
  std::filesystem::path Files() const { return files_.Path(); }

  // Starts a server and waits for the line that says it serves.
  std::unique_ptr<ChildProcess> StartServer(const std::vector<std::string>& arguments = {},
                                            const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> environment = Environment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    auto server = std::make_unique<ChildProcess>(JDF_ENCODER_SERVER, arguments, environment);
    const auto line = server->ReadLine(kBound);
    EXPECT_EQ(line.value_or("(nothing)"), "jdf-encoder-server 1.0.0 listening on " + SocketPath())
        << server->Err();
    return server;
  }

  RunResult Encode(const std::vector<std::string>& args) {
    return mervalox::testing::Run(JDF_ENCODE, args, Environment(), kBound);
  }
  // Runs `command` with /bin/sh, for the redirections of standard input and output a user makes.
  RunResult Shell(const std::string& command) const {
    return mervalox::testing::Run("/bin/sh", {"-c", command}, Environment(), kBound);
  }

  void RefuseAndDropAClient(bool verbose);

  TemporaryDirectory runtime_;
  TemporaryDirectory files_;
};

void ExpectValidTickets(const std::vector<std::string>& tickets) {
  for (const std::string& ticket : tickets)
    EXPECT_EQ(UnresolvedReferences(ticket), std::vector<std::string>()) << ticket;
  if (const auto schema = JdfSchemaFile()) {
    EXPECT_EQ(ValidateAgainstSchema(*schema, tickets), "");
  }
}

TEST_F(ProgramsTest, EncodesATicketThroughARunningServer) {
  auto server = StartServer();

  const RunResult fromOptions =
      Encode({"--job-name", "R&D <draft> \"v2\"", "--copies", "3", "--staple", "top-left", "--pages", "1-2,5",
              "--sides", "two-sided-long-edge", "file:///jobs/a.pdf"});
  ASSERT_EQ(fromOptions.status, 0) << fromOptions.err;
  EXPECT_NE(fromOptions.out.find("DescriptiveName=\"R&amp;D &lt;draft> &quot;v2&quot;\""), std::string::npos)
      << fromOptions.out;
  EXPECT_NE(fromOptions.out.find("Amount=\"3\""), std::string::npos);
  EXPECT_NE(fromOptions.out.find("Pages=\"0 ~ 1 4\""), std::string::npos);

  // The sample ticket file, one of its settings overridden, written to a file.
  const auto output = Files() / "ticket.jdf";
  const RunResult fromFile = Encode({"--ticket", MERVALOX_EXAMPLES_DIR "/ticket.json", "--copies", "12", "-o",
                                     output.string(), "report.pdf"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "");
  const std::string written = ReadFile(output);
  EXPECT_NE(written.find("Amount=\"12\""), std::string::npos) << written;
  // Settings of the third layout crossed to the service too.
  EXPECT_NE(written.find("HoleType=\"R3i-US\""), std::string::npos) << written;
  EXPECT_NE(written.find("CustomerOrderID=\"PO-2025-117\""), std::string::npos) << written;
  EXPECT_NE(written.find("JobPriority=\"60\""), std::string::npos) << written;

  ExpectValidTickets({fromOptions.out, written});
}

// Each finishing option reaches the ticket the service writes.
TEST_F(ProgramsTest, FinishingOptionsReachTheTicket) {
  auto server = StartServer();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"--number-up", "4", "--number-up-order", "tb-rl"},
       {"NumberUp=\"2 2\"", "PresentationDirection=\"yxZ\""}},
      {{"--staple",
        "top-left",
        "--sides",
        "two-sided-long-edge",
        "--cover",
        "outside",
        "--cover-media-type",
        "cover",
        "--cover-weight",
        "300",
        "--insert-pages",
        "6-7",
        "--insert-media-type",
        "Yellow",
        "--holes",
        "iso-2",
        "--media",
        "SRA4",
        "--width",
        "637.795",
        "--height",
        "907.087",
        "--finished-width",
        "595.276",
        "--finished-height",
        "841.89",
        "--bleed",
        "8.5"},
       {"RunIndex=\"0 ~ 1 -2 ~ -1\"", "RunIndex=\"6 ~ 7\"", "Weight=\"300\"", "HoleType=\"R2m-ISO\"",
        "Width=\"595.276\"", "HasBleeds=\"true\""}},
      {{"--fold", "z", "--customer-name", "Acme", "--customer-job-id", "C-9", "--deadline",
        "2027-01-15T17:00:00Z", "--priority", "90", "--operator-note", "Rush"},
       {"FoldCatalog=\"F6-7\"", "OrganizationName=\"Acme\"", "CustomerOrderID=\"C-9\"",
        "End=\"2027-01-15T17:00:00Z\"", "JobPriority=\"90\"", ">Rush</Comment>"}},
      {{"--binding", "perfect", "--spine-width", "12", "--cover", "blank", "--sides", "two-sided-long-edge"},
       {"PageDistributionScheme=\"Perfect\"",
        "Types=\"LayoutPreparation Imposition Interpreting Rendering "
        "DigitalPrinting Gathering SpinePreparation CoverApplication\"",
        "<Score Offset=\"607.276\" />"}},
  };
  std::vector<std::string> tickets;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("report.pdf");
    const RunResult result = Encode(args);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const std::string& expected : c.expected)
      EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
    tickets.push_back(result.out);
  }
  ExpectValidTickets(tickets);
}

TEST_F(ProgramsTest, ServesManyClientsAtOnce) {
  auto server = StartServer();
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ChildProcess>(
        JDF_ENCODE, std::vector<std::string>{"--copies", std::to_string(i + 1), "doc.pdf"}, Environment()));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(clients[i]->WaitExit(kBound), 0) << clients[i]->Err();
    EXPECT_NE(clients[i]->Out().find("Amount=\"" + std::to_string(i + 1) + "\""), std::string::npos);
  }
}

// The service's rules run in jdf-encode before it connects: a setting they refuse is a usage
// error, with the service's own reason, whether a server runs or not; --check runs them alone.
TEST_F(ProgramsTest, SettingsTheRulesRefuseExitWith2WithOrWithoutAServer) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // a part of it
  };
  const std::vector<Case> cases = {
      {{"--number-up", "3"}, "number up 3 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {{"--pages", "abc"}, "page range 'abc' does not parse"},
      {{"--deadline", "tomorrow"}, "deadline 'tomorrow' is not a time"},
      {{"--media", "Foo"}, "unknown media size 'Foo' and no width and height in points; the nearest known"},
      {{"--job-id", "bad id"}, std::string(mervalox::apps::kJobIdNotAToken)},
      {{"--staple", "top-left", "--booklet"}, std::string(mervalox::apps::kBookletStapled)},
  };
  const auto expectRefused = [&](const char* when) {
    for (const Case& c : cases) {
      for (const bool check : {false, true}) {
        std::vector<std::string> args = c.args;
        if (check) args.push_back("--check");
        args.push_back("report.pdf");
        const RunResult result = Encode(args);
        EXPECT_EQ(result.status, 2) << when << ": " << c.reason << "\n" << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("jdf-encode: the settings cannot make a ticket: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(Lines(result.err), 1) << result.err;
      }
    }
  };
  expectRefused("without a server");
  auto server = StartServer();
  expectRefused("with a server");
  // An empty document is refused as the service refuses it.
  const RunResult empty = Encode({""});
  EXPECT_EQ(empty.status, 2) << empty.err;
  EXPECT_NE(empty.err.find("the document URL is empty"), std::string::npos) << empty.err;
}

// --check needs no server: it prints the settings as a ticket file holds them, the options over
// the file, and that file gives the same settings again.
TEST_F(ProgramsTest, CheckPrintsTheEffectiveSettingsWithoutAServer) {
  const RunResult checked =
      Encode({"--check", "--ticket", MERVALOX_EXAMPLES_DIR "/ticket.json", "--copies", "12", "report.pdf"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
  std::string expected = ReadFile(MERVALOX_EXAMPLES_DIR "/ticket.json");
  expected.replace(expected.find("\"copies\": 25"), 12, "\"copies\": 12");
  EXPECT_EQ(checked.out, expected.back() == '\n' ? expected : expected + "\n");

  const auto again = Files() / "checked.json";
  std::ofstream(again) << checked.out;
  const RunResult twice = Encode({"--check", "--ticket", again.string()});
  ASSERT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, checked.out);
}

// Every sheet size name is listed with its size; PWG names and aliases make tickets.
TEST_F(ProgramsTest, ListsTheMediaNamesAndTakesPwgNamesAndAliases) {
  const RunResult list = Encode({"--list-media"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const mervalox::apps::NamedMedia& media : mervalox::apps::KnownMedia()) {
    for (const char* name : {media.name, media.pwgName, media.alias}) {
      if (name == nullptr) continue;
      EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list.out;
    }
    EXPECT_NE(list.out.find(media.given), std::string::npos) << media.given;
  }

  auto server = StartServer();
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"na_letter_8.5x11in", "Dimension=\"612 792\""},
      {"SRA3", "Dimension=\"907.087 1275.591\""},
      {"ISO_A4_210x297mm", "Dimension=\"595.276 841.89\""},
      {"11x17", "Dimension=\"792 1224\""},
      {"a0", "Dimension=\"2383.937 3370.394\""},
  };
  std::vector<std::string> tickets;
  for (const auto& [name, dimension] : sizes) {
    const RunResult result = Encode({"--media", name, "report.pdf"});
    ASSERT_EQ(result.status, 0) << name << ": " << result.err;
    EXPECT_NE(result.out.find(dimension), std::string::npos) << name << "\n" << result.out;
    EXPECT_NE(result.out.find("DescriptiveName=\"" + name + "\""), std::string::npos) << result.out;
    tickets.push_back(result.out);
  }
  ExpectValidTickets(tickets);
}

// Any program can call the service: it holds every range and combination itself, with the
// reasons jdf-encode gives, for settings jdf-encode would never send.
TEST_F(ProgramsTest, TheServiceHoldsTheRulesWhateverTheClient) {
  auto server = StartServer();
  ASSERT_EQ(setenv("MERVALOX_RUNTIME_DIR", runtime_.Path().c_str(), 1), 0);
  const auto service = quorl::iface::mervalox::IJdfEncoderServer::Connect();
  unsetenv("MERVALOX_RUNTIME_DIR");
  ASSERT_TRUE(service);
  const auto session = service->registerEncoderClient("rule-test");
  ASSERT_TRUE(session);
  using Settings = quorl::iface::pallondra::TicketSettings;
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"copies", [](Settings& s) { s.copies = 2147483647; },
       "copies 2147483647 is out of range: 1 to 9999 copies"},
      {"huge sheet",
       [](Settings& s) {
         s.media.widthPoints = 1e308;
         s.media.heightPoints = 1e308;
       },
       "the media width 1e+308 is out of range: 0 or 72 to 14400 points"},
      {"subnormal width", [](Settings& s) { s.media.widthPoints = 4e-320; },
       "the media width 4e-320 is out of range: 0 or 72 to 14400 points"},
      {"a point square",
       [](Settings& s) {
         s.media.widthPoints = 1;
         s.media.heightPoints = 1;
       },
       "the media width 1 is out of range: 0 or 72 to 14400 points"},
      {"weight", [](Settings& s) { s.media.weightGsm = 100000; },
       "the media weight 100000 is out of range: 0 or 20 to 1000 g/m2"},
      {"cover weight", [](Settings& s) { s.coverStock.weightGsm = 5; },
       "the cover weight 5 is out of range: 0 or 20 to 1000 g/m2"},
      {"bleed",
       [](Settings& s) {
         s.finishedWidthPoints = 500;
         s.finishedHeightPoints = 500;
         s.bleedPoints = 1000;
       },
       "the bleed 1000 is out of range: 0 to 72 points"},
      {"number up", [](Settings& s) { s.numberUp = 3; },
       "number up 3 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {"priority", [](Settings& s) { s.priority = 101; },
       "priority 101 is not one of 0 (lowest) to 100 (most urgent)"},
      {"booklet stapled",
       [](Settings& s) {
         s.booklet = true;
         s.staple = quorl::iface::pallondra::StaplePosition::TopLeft;
       },
       mervalox::apps::kBookletStapled.data()},
  };
  for (const Case& c : cases) {
    Settings settings;
    c.change(settings);
    std::string reason;
    EXPECT_FALSE(session->encodeTicket("file:///jobs/a.pdf", settings, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(mervalox::apps::CheckTicketSettings("file:///jobs/a.pdf", settings).value_or("(accepted)"),
              reason)
        << c.name;
  }
}

// An output that cannot be written is exit 4 with the system's reason, never success.
TEST_F(ProgramsTest, AnOutputThatCannotBeWrittenExitsWith4AndTheReason) {
  auto server = StartServer();
  const std::string missing = (Files() / "no-such-directory" / "ticket.jdf").string();
  // Past the file size limit: a ticket is some kilobytes, and the limit counts 1,024-byte blocks.
  const std::string tooLarge = (Files() / "too-large.jdf").string();
  struct Case {
    std::string shellRedirect;  // of standard output, or empty
    std::string output;         // for -o, or empty
    std::string message;
    std::string shellPrefix = "";  // run before, in the same shell
  };
  const std::vector<Case> cases = {
      {">/dev/full", "", "jdf-encode: cannot write the ticket to standard output: No space left on device"},
      {"", "/dev/full", "jdf-encode: cannot write the ticket to /dev/full: No space left on device"},
      {"", missing, "jdf-encode: cannot write the ticket to " + missing + ": No such file or directory"},
      {"", Files().string(),
       "jdf-encode: cannot write the ticket to " + Files().string() + ": Is a directory"},
      {"", tooLarge, "jdf-encode: cannot write the ticket to " + tooLarge + ": File too large",
       "ulimit -f 1 && "},
  };
  for (const Case& c : cases) {
    const std::string command = c.shellPrefix + "exec '" JDF_ENCODE "' " +
                                (c.output.empty() ? "" : "-o '" + c.output + "' ") + "report.pdf " +
                                c.shellRedirect;
    const RunResult result = Shell(command);
    EXPECT_EQ(result.status, 4) << command << "\n" << result.err;
    EXPECT_EQ(result.err.rfind(c.message + " (", 0), 0u) << command << "\n" << result.err;
    EXPECT_EQ(Lines(result.err), 1) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(tooLarge)) << "a partly written ticket is left";
  // What the program writes of itself fails as a ticket does.
  for (const char* option : {"--help", "--version"}) {
    const RunResult result = Shell("exec '" JDF_ENCODE "' " + std::string(option) + " >/dev/full");
    EXPECT_EQ(result.status, 4) << option << "\n" << result.err;
    EXPECT_EQ(result.err.rfind("jdf-encode: cannot write to standard output: No space left on device (", 0),
              0u)
        << result.err;
    EXPECT_EQ(Lines(result.err), 1) << result.err;
  }
  for (const auto& entry : std::filesystem::directory_iterator(Files()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// -o writes a ticket whole, for a hot folder: the one before stays until the new one is in place,
// on a full file system too (a tmpfs of a few blocks, mounted where only this test sees it), and
// the file has the mode the umask gives.
TEST_F(ProgramsTest, TheOutputFileIsReplacedWholeOrNotAtAll) {
  auto server = StartServer();
  const auto job = Files() / "job.jdf";
  ASSERT_EQ(Shell("umask 027 && exec '" JDF_ENCODE "' -o '" + job.string() + "' report.pdf").status, 0);
  EXPECT_EQ(std::filesystem::status(job).permissions(), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read);
  const RunResult replaced = Encode({"--copies", "2", "-o", job.string(), "report.pdf"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(ReadFile(job).find("Amount=\"2\""), std::string::npos);

  const auto full = Files() / "full";
  std::filesystem::create_directory(full);
  const std::string dir = full.string();
  const RunResult result = Shell(
      "unshare --user --map-root-user --mount sh -c '"
      "mount -t tmpfs -o size=16k tmpfs " +
      dir + " || exit 99; printf previous > " + dir +
      "/job.jdf; "
      "dd if=/dev/zero of=" +
      dir +
      "/filler bs=1k count=64 2>/dev/null; "
      "\"$0\" -o " +
      dir + "/job.jdf report.pdf; echo \"status $?\"; cat " + dir + "/job.jdf; echo; ls -A " + dir +
      "' '" JDF_ENCODE "'");
  if (result.status == 99 || result.out.find("status") == std::string::npos)
    GTEST_SKIP() << "no tmpfs in a user namespace here: " << result.err;
  EXPECT_EQ(result.out, "status 4\nprevious\nfiller\njob.jdf\n") << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
}

TEST_F(ProgramsTest, ADashIsStandardOutputAndStandardInput) {
  auto server = StartServer();
  const auto ticket = Files() / "ticket.json";
  std::ofstream(ticket) << R"({"copies": 3.0, "jobName": "from stdin"})";
  const RunResult result =
      Shell("cd '" + Files().string() + "' && exec '" JDF_ENCODE "' --ticket - -o - report.pdf <ticket.json");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Amount=\"3\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("from stdin"), std::string::npos) << result.out;
  EXPECT_FALSE(std::filesystem::exists(Files() / "-"));

  const RunResult refused =
      Shell("printf '{\"copies\": 1e400}' | exec '" JDF_ENCODE "' --ticket - report.pdf");
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "jdf-encode: standard input:1:12: \"copies\" 1e400 is out of range: 1 to 9999 copies\n");
}

// Without a server the user reads one line that names the cause; the records of the library and
// the runtime come only when asked for, on standard error or in a file.
TEST_F(ProgramsTest, WithoutAServerExitsWith3InOneLineRecordsOnlyWhenAsked) {
  const std::string line = "jdf-encode: cannot connect to service MERVALOX: no socket at " + SocketPath() +
                           " (is jdf-encoder-server running?)\n";
  const RunResult quiet = Encode({"report.pdf"});
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, line);

  const RunResult verbose = Encode({"-v", "report.pdf"});
  EXPECT_EQ(verbose.status, 3);
  EXPECT_GT(Lines(verbose.err), 1) << verbose.err;
  EXPECT_NE(verbose.err.find(" QUORL_IPC 11600 "), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.err.substr(verbose.err.size() - line.size()), line);

  const std::string log = (Files() / "records.log").string();
  std::vector<std::string> environment = Environment();
  environment.push_back("MERVALOX_RECORDS=" + log);
  const RunResult logged = mervalox::testing::Run(JDF_ENCODE, {"report.pdf"}, environment, kBound);
  EXPECT_EQ(logged.status, 3);
  EXPECT_EQ(logged.err, line);
  EXPECT_NE(ReadFile(log).find(" QUORL_IPC 11600 "), std::string::npos) << ReadFile(log);
}

// --ping asks only whether the service answers: its version and where, or the reason it does not.
TEST_F(ProgramsTest, PingTellsTheServersVersionOrExitsWith3AndTheReason) {
  const RunResult alone = Encode({"--ping"});
  EXPECT_EQ(alone.status, 3);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "jdf-encode: cannot connect to service MERVALOX: no socket at " + SocketPath() +
                           " (is jdf-encoder-server running?)\n");

  auto server = StartServer();
  const RunResult answered = Encode({"--ping"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "service MERVALOX 1.0.0 at " + SocketPath() + " answers\n");
  EXPECT_EQ(answered.err, "");
  EXPECT_EQ(Encode({"--ping", "report.pdf"}).status, 2) << "a document beside --ping";
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kBound), 0);
  EXPECT_EQ(Encode({"--ping"}).status, 3) << "after the server stopped";
}

// With --verbose a ticket that was written is told in one line: which service, of which version.
TEST_F(ProgramsTest, VerboseNamesTheServiceThatWroteTheTicket) {
  auto server = StartServer();
  const std::string output = (Files() / "verbose.jdf").string();
  const RunResult verbose = Encode({"-v", "-o", output, "report.pdf"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.err, "jdf-encode: ticket from service MERVALOX 1.0.0 at " + SocketPath() + "\n");
  const RunResult quiet = Encode({"-o", output, "report.pdf"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// Each failure line is one write: clients sharing one standard error never mix their lines.
TEST_F(ProgramsTest, ClientsSharingStandardErrorWriteWholeLines) {
  constexpr int kClients = 40;
  const std::string log = (Files() / "shared-stderr.log").string();
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<ChildProcess>(JDF_ENCODE, std::vector<std::string>{"report.pdf"},
                                                     Environment(), log));
  for (const auto& client : clients) EXPECT_EQ(client->WaitExit(kBound), 3);
  const std::string line = "jdf-encode: cannot connect to service MERVALOX: no socket at " + SocketPath() +
                           " (is jdf-encoder-server running?)\n";
  std::string expected;
  for (int i = 0; i < kClients; ++i) expected += line;
  EXPECT_EQ(ReadFile(log), expected);
}

// Whether every thread of process `pid` has stopped: a stop signal reaches each thread on its own.
bool AllThreadsStopped(pid_t pid) {
  std::error_code error;
  int threads = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name = line.rfind(')');  // the state follows the parenthesised name
    if (name == std::string::npos || name + 2 >= line.size() ||
        (line[name + 2] != 'T' && line[name + 2] != 't'))
      return false;
    ++threads;
  }
  return !error && threads > 0;
}

// A stopped server is there but never answers: the line says what the client met (its handshake
// timed out), not that there is no socket.
TEST_F(ProgramsTest, AServerThatDoesNotAnswerIsNamedAsSuch) {
  auto server = StartServer();
  server->Signal(SIGSTOP);
  // Not before it has stopped, or it may still answer the hello.
  ASSERT_TRUE(mervalox::testing::Eventually([&] { return AllThreadsStopped(server->Pid()); }));
  std::vector<std::string> environment = Environment();
  environment.push_back("MERVALOX_HANDSHAKE_TIMEOUT_MS=1000");  // the client's wait for the hello
  environment.push_back("MERVALOX_CALL_TIMEOUT_MS=10000");      // a client past the hello fails, and says why
  const RunResult result = mervalox::testing::Run(JDF_ENCODE, {"report.pdf"}, environment, kBound);
  server->Signal(SIGCONT);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err,
            "jdf-encode: cannot connect to service MERVALOX: the server did not answer the handshake in time "
            "(is it stopped or overloaded?)\n");
  EXPECT_EQ(Lines(result.err), 1) << result.err;
}

TEST_F(ProgramsTest, ABadCommandLineOrTicketFileExitsWith2) {
  const auto unknownKey = Files() / "unknown-key.json";
  std::ofstream(unknownKey) << R"({"copies": 2, "colour": "mono"})";
  const auto notJson = Files() / "not.json";
  std::ofstream(notJson) << "copies = 2";
  const auto huge = Files() / "huge.json";
  std::ofstream(huge) << R"({"media": {"weightGsm": 1e999}})";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of what standard error says
  };
  const std::vector<Case> cases = {
      {{"--sides", "sideways", "a.pdf"}, "--sides: sideways not in"},
      {{}, "DOCUMENT-URL is required"},
      {{"--bogus", "a.pdf"}, "--bogus"},
      {{"--copies", "many", "a.pdf"}, "--copies"},
      {{"--ticket", unknownKey.string(), "a.pdf"}, ":1:15: unknown key \"colour\""},
      {{"--ticket", notJson.string(), "a.pdf"}, ":1:1: not valid JSON: "},
      {{"--ticket", huge.string(), "a.pdf"},
       ":1:25: \"weightGsm\" 1e999 is out of range: 0 or 20 to 1000 g/m2"},
      {{"--ticket", (Files() / "missing.json").string(), "a.pdf"},
       "missing.json: cannot be read: No such file"},
      {{"--copies", "2147483647", "a.pdf"}, "--copies: 2147483647 is out of range: 1 to 9999 copies"},
      {{"--weight", "1e9", "a.pdf"}, "--weight: 1e9 is out of range: 0 or 20 to 1000 g/m2"},
      {{"--width", "1e7", "--height", "1e-3", "a.pdf"},
       "--width: 1e7 is out of range: 0 or 72 to 14400 points"},
  };
  for (const Case& c : cases) {
    const RunResult result = Encode(c.args);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(Lines(result.err), 1) << result.err;
  }
}

// SIGHUP is the terminal the server runs in closing.
TEST_F(ProgramsTest, TheServerStopsCleanlyOnSigintSigtermAndSighupAndSaysSo) {
  for (const auto& [signal, name] :
       {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
    auto server = StartServer();
    server->Signal(signal);
    EXPECT_EQ(server->WaitExit(kBound), 0) << "signal " << signal << "\n" << server->Err();
    EXPECT_EQ(server->Out().substr(server->Out().find('\n') + 1),
              std::string("jdf-encoder-server stopped on ") + name + "\n");
    EXPECT_EQ(server->Err(), "");
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.Path())) << "left behind after " << name;
    EXPECT_EQ(Encode({"report.pdf"}).status, 3) << "still served after signal " << signal;
  }
}

// With --verbose a refused client and a dropped connection are a line each in the server's log,
// with the reason; without it the server's standard error stays empty.
TEST_F(ProgramsTest, TheServerWritesOneLinePerRefusedOrDroppedClientWhenVerbose) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "--verbose" : "quiet");
    RefuseAndDropAClient(verbose);
  }
}

void ProgramsTest::RefuseAndDropAClient(bool verbose) {
  auto server = StartServer(verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
  const int stranger = mervalox::testing::RawConnect(SocketPath());
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(mervalox::testing::SendAll(stranger, std::vector<std::uint8_t>(64, 0xEE)));
  EXPECT_TRUE(mervalox::testing::ReadsToEnd(stranger));  // refused: the record is written by now
  ::close(stranger);

  mervalox::testing::RawClient oversized(SocketPath(), "MERVALOX",
                                         {"mervalox", "pallondra", "sorvintel", "gastrovel"});
  ASSERT_TRUE(oversized.Greeted());
  const auto header =
      quorl::ipc::wire::EncodeFrameHeader({0x7FFFFFFF, quorl::ipc::wire::FrameKind::Request, 1});
  EXPECT_TRUE(oversized.SendBytes({header.begin(), header.end()}));
  EXPECT_FALSE(oversized.Read());  // dropped

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(kBound), 0);
  const std::string err = server->Err();
  if (!verbose) {
    EXPECT_EQ(err, "");
    return;
  }
  EXPECT_EQ(Lines(err), 2) << err;
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  EXPECT_NE(err.find("dropped"), std::string::npos) << err;
}

// Sessions are traced at level 1, into the file the records setting names.
TEST_F(ProgramsTest, TheServerTracesSessionsWhereTheRecordsGo) {
  const std::string log = (Files() / "server.log").string();
  std::vector<std::string> environment = Environment();
  environment.push_back("MERVALOX_RECORDS=" + log);
  environment.push_back("MERVALOX_TRACE_LEVEL=1");
  ChildProcess server(JDF_ENCODER_SERVER, {}, environment);
  ASSERT_TRUE(server.ReadLine(kBound)) << server.Err();
  ASSERT_EQ(Encode({"--client-name", "traced-client", "report.pdf"}).status, 0);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(kBound), 0);
  const std::string records = ReadFile(log);
  EXPECT_NE(records.find("TRACE jdf-encoder-server 0 "), std::string::npos) << records;
  EXPECT_NE(records.find(": session opened for client traced-client\n"), std::string::npos) << records;
  EXPECT_NE(records.find(": session ended for client traced-client\n"), std::string::npos) << records;
  EXPECT_EQ(server.Err(), "");
}

// A server that cannot serve says why and what to do in one line; the runtime's record of it
// comes only with --verbose, before that line.
TEST_F(ProgramsTest, AServerThatCannotServeSaysWhyInOneLineAndExitsWith1) {
  const std::string alreadyServed = "jdf-encoder-server: cannot serve at " + SocketPath() +
                                    ": another jdf-encoder-server already serves there (stop it first, or "
                                    "set MERVALOX_RUNTIME_DIR to a directory of your own)\n";
  const std::string openDirectory = "jdf-encoder-server: cannot serve at " + SocketPath() +
                                    ": refusing runtime directory " + runtime_.Path() +
                                    ": mode 0777 lets group or others into it, where it must be private "
                                    "(run chmod 700 " +
                                    runtime_.Path() + ")\n";
  auto first = StartServer();
  for (const bool verbose : {false, true}) {
    const std::vector<std::string> arguments =
        verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{};
    ChildProcess second(JDF_ENCODER_SERVER, arguments, Environment());
    EXPECT_EQ(second.WaitExit(kBound), 1);
    EXPECT_EQ(second.Out(), "");
    if (!verbose) {
      EXPECT_EQ(second.Err(), alreadyServed);
    } else {
      EXPECT_EQ(Lines(second.Err()), 2) << second.Err();
      EXPECT_TRUE(StartsWithRecordOf(second.Err(), second.Pid(), "ERROR QUORL_IPC 11600 ")) << second.Err();
      EXPECT_TRUE(second.Err().ends_with(alreadyServed)) << second.Err();
    }
  }
  EXPECT_EQ(Encode({"report.pdf"}).status, 0) << "the first server no longer serves";
  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(kBound), 0);

  ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0777), 0);
  ChildProcess refused(JDF_ENCODER_SERVER, {}, Environment());
  EXPECT_EQ(refused.WaitExit(kBound), 1);
  EXPECT_EQ(refused.Err(), openDirectory);
  ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
}

// A setting that is not a whole number, or is out of range, is a warning that names it, its range
// and the value used instead; the server serves on with that value.
TEST_F(ProgramsTest, ABadSettingIsAWarningAndTheServerServesOn) {
  struct Case {
    std::string setting;
    std::string warning;  // the record's text
  };
  const std::vector<Case> cases = {
      {"MERVALOX_MAX_FRAME_BYTES=10",
       "MERVALOX_MAX_FRAME_BYTES=10 is out of range, 64 to 1073741824; using 67108864 (fix or unset "
       "MERVALOX_MAX_FRAME_BYTES)"},
      {"MERVALOX_DRAIN_TIMEOUT_MS=99999999999999999999999",
       "MERVALOX_DRAIN_TIMEOUT_MS=99999999999999999999999 is out of range, 0 to 86400000; using 5000 (fix or "
       "unset MERVALOX_DRAIN_TIMEOUT_MS)"},
      {"MERVALOX_DRAIN_TIMEOUT_MS= 7000",
       "MERVALOX_DRAIN_TIMEOUT_MS=' 7000' is not a whole number; using 5000 (fix or unset "
       "MERVALOX_DRAIN_TIMEOUT_MS)"},
      {"MERVALOX_MAX_CHANNELS=+5",
       "MERVALOX_MAX_CHANNELS='+5' is not a whole number; using 16384 (fix or unset MERVALOX_MAX_CHANNELS)"},
      {"MERVALOX_TRACE_LEVEL=abc",
       "MERVALOX_TRACE_LEVEL='abc' is not a whole number; using 0, no traces (fix or unset "
       "MERVALOX_TRACE_LEVEL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto server = StartServer({"--verbose"}, {c.setting});
    EXPECT_EQ(Encode({"report.pdf"}).status, 0);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(kBound), 0);
    const std::string err = server->Err();
    EXPECT_TRUE(StartsWithRecordOf(err, server->Pid(), "WARNING ")) << err;
    EXPECT_NE(err.find(": " + c.warning + "\n"), std::string::npos) << err;
    EXPECT_EQ(Lines(err), 1) << err;
  }
}

// A usage error is one line that points to --help, and status 2, as for jdf-encode.
TEST_F(ProgramsTest, TheServerRefusesABadCommandLineWithStatus2) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--foo"}, std::vector<std::string>{"extra"},
        std::vector<std::string>{"--verbose=maybe"}}) {
    const RunResult result = mervalox::testing::Run(JDF_ENCODER_SERVER, arguments, Environment(), kBound);
    EXPECT_EQ(result.status, 2) << arguments[0] << "\n" << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("jdf-encoder-server: ", 0), 0u) << result.err;
    EXPECT_TRUE(result.err.ends_with(" (see jdf-encoder-server --help)\n")) << result.err;
    EXPECT_EQ(Lines(result.err), 1) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

// A service manager's end of $NOTIFY_SOCKET: a datagram socket at `path`.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  // The next message, or "(none)" when none came within `timeout`.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "(none)";
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    return size < 0 ? "(none)" : std::string(buffer, static_cast<std::size_t>(size));
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Under systemd (Type=notify) the server says it is ready once clients can connect, what it has
// served as it goes, and that it stops when it does.
TEST_F(ProgramsTest, TheServerTellsTheServiceManagerWhenItIsReadyWhatItServesAndWhenItStops) {
  const std::string path = (Files() / "notify.sock").string();
  NotifySocket manager(path);
  ASSERT_TRUE(manager.Bound()) << path;
  auto server = StartServer({}, {"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(manager.Receive(kBound), "READY=1");
  const std::string serving = "STATUS=serving at " + SocketPath() + ": ";
  EXPECT_EQ(manager.Receive(kBound), serving + "sessions open 0, tickets written 0, refused 0");
  EXPECT_EQ(Encode({"report.pdf"}).status, 0);
  {
    // A refusal jdf-encode would not send, so that the service itself refuses it.
    ASSERT_EQ(setenv("MERVALOX_RUNTIME_DIR", runtime_.Path().c_str(), 1), 0);
    const auto service = quorl::iface::mervalox::IJdfEncoderServer::Connect();
    unsetenv("MERVALOX_RUNTIME_DIR");
    ASSERT_TRUE(service);
    const auto session = service->registerEncoderClient("refused");
    ASSERT_TRUE(session);
    std::string reason;
    EXPECT_FALSE(session->encodeTicket("", quorl::iface::pallondra::TicketSettings{}, reason));
  }
  // Told again after the changes, at most once a second, until it says how things stand.
  const std::string done = serving + "sessions open 0, tickets written 1, refused 1";
  std::string status;
  for (int i = 0; i < 10 && status != done && status != "(none)"; ++i) status = manager.Receive(kBound);
  EXPECT_EQ(status, done);
  server->Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(kBound), "STOPPING=1");
  EXPECT_EQ(server->WaitExit(kBound), 0);
  EXPECT_EQ(manager.Receive(0ms), "(none)") << "more than one readiness message";
  EXPECT_EQ(server->Err(), "");
}

// Help shows the defaults, the exit statuses and the settings a program reads.
TEST_F(ProgramsTest, BothProgramsTellTheirVersionAndHelp) {
  struct Case {
    const char* program;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {JDF_ENCODE,
       {"Usage", "--copies INT=1", "--media TEXT=A4", "--weight FLOAT=0", "=one-sided", "-v,--verbose",
        "Exit status: 0 the ticket was written", "2 a usage error", "4 the ticket could not be written",
        "MERVALOX_RECORDS",
        // In a build tree the source tree's sample; installed, the installation's.
        "(every key: " MERVALOX_EXAMPLES_DIR "/ticket.json)"}},
      {JDF_ENCODER_SERVER,
       {"Usage", "-v,--verbose", "MERVALOX_RUNTIME_DIR", "MERVALOX_RECORDS", "MERVALOX_TRACE_LEVEL",
        "MERVALOX_MAX_CHANNELS", "Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP",
        "1 it could not serve", "2 a usage error"}},
  };
  for (const Case& c : cases) {
    const RunResult version = mervalox::testing::Run(c.program, {"--version"}, Environment(), kBound);
    EXPECT_EQ(version.status, 0) << c.program;
    EXPECT_NE(version.out.find("1.0.0"), std::string::npos) << c.program << ": " << version.out;
    const RunResult help = mervalox::testing::Run(c.program, {"--help"}, Environment(), kBound);
    EXPECT_EQ(help.status, 0) << c.program;
    for (const std::string& part : c.shown)
      EXPECT_NE(help.out.find(part), std::string::npos) << c.program << " does not show " << part << ":\n"
                                                        << help.out;
  }
}

// A service that answers CONNECT with a reply too short for the version it announces.
class TruncatedConnectStub final : public quorl::ipc::IStub {
 public:
  std::int32_t GetStubId() override { return 0; }
  void* GetObject() override { return this; }
  std::shared_ptr<quorl::ipc::ByteStream> Receive(
      std::shared_ptr<quorl::ipc::ByteStream>,
      std::shared_ptr<quorl::ipc::ConnectionHandler> handler) override {
    const std::uint8_t bytes[] = {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, '1'};
    auto reply = handler->Allocate(sizeof bytes);
    reply->Write(bytes, sizeof bytes);
    return reply;
  }
  void IncreaseReferenceCount() override {}
  std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
  bool QueryFlag() override { return true; }
};

TEST_F(ProgramsTest, UnreadableReplyIsAClearFailureNotACrash) {
  ASSERT_EQ(setenv("MERVALOX_RUNTIME_DIR", runtime_.Path().c_str(), 1), 0);
  quorl::ipc::ServiceRegistration registration;
  registration.serviceName = "MERVALOX";
  registration.interfaceName = "JdfEncoderServer";
  registration.moduleList = {"mervalox", "pallondra", "sorvintel", "gastrovel"};
  registration.rootStubFactory = [](std::uint32_t, std::shared_ptr<quorl::ipc::ConnectionHandler>) {
    return std::make_shared<TruncatedConnectStub>();
  };
  auto service = quorl::ipc::MakeUnixSocketTransport()->Listen(registration);
  unsetenv("MERVALOX_RUNTIME_DIR");
  ASSERT_TRUE(service);

  const RunResult result = Encode({"file:///jobs/a.pdf"});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("jdf-encode: the call to service MERVALOX at " + SocketPath() + " failed: "),
            std::string::npos)
      << result.err;
  service->Stop();
}

}  // namespace
