// jdf-encoder-server and jdf-encode as a user runs them: real processes over a real socket, each
// test in a runtime directory of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "JdfSchema.h"
#include "TemporaryDirectory.h"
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

class ProgramsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Environment() const { return {"MERVALOX_RUNTIME_DIR=" + runtime_.Path()}; }
  std::string SocketPath() const { return runtime_.Path() + "/MERVALOX.sock"; }
  std::filesystem::path Files() const { return files_.Path(); }

  // Starts a server and waits for the line that says it serves.
  std::unique_ptr<ChildProcess> StartServer() {
    auto server =
        std::make_unique<ChildProcess>(JDF_ENCODER_SERVER, std::vector<std::string>{}, Environment());
    const auto line = server->ReadLine(kBound);
    EXPECT_EQ(line.value_or("(nothing)"), "jdf-encoder-server 1.0.0 listening on " + SocketPath())
        << server->Err();
    return server;
  }

  RunResult Encode(const std::vector<std::string>& args) {
    return mervalox::testing::Run(JDF_ENCODE, args, Environment(), kBound);
  }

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

  ExpectValidTickets({fromOptions.out, written});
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

TEST_F(ProgramsTest, ARefusedTicketExitsWith1AndTheReason) {
  auto server = StartServer();
  const RunResult result = Encode({"--copies", "0", "report.pdf"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "jdf-encode: the service refused the ticket: copies 0 is below 1\n");
}

TEST_F(ProgramsTest, AnOutputFileThatCannotBeWrittenExitsWith2) {
  auto server = StartServer();
  const auto output = Files() / "no-such-directory" / "ticket.jdf";
  const RunResult result = Encode({"-o", output.string(), "report.pdf"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "jdf-encode: cannot write " + output.string() + "\n");
}

TEST_F(ProgramsTest, WithoutAServerExitsWith3NamingTheSocket) {
  const RunResult result = Encode({"report.pdf"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("jdf-encode: cannot connect to service MERVALOX: no socket at " + SocketPath() +
                            " (is jdf-encoder-server running?)"),
            std::string::npos)
      << result.err;
}

TEST_F(ProgramsTest, ABadCommandLineOrTicketFileExitsWith2) {
  const auto unknownKey = Files() / "unknown-key.json";
  std::ofstream(unknownKey) << R"({"copies": 2, "colour": "mono"})";
  const auto notJson = Files() / "not.json";
  std::ofstream(notJson) << "copies = 2";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of what standard error says
  };
  const std::vector<Case> cases = {
      {{"--sides", "sideways", "a.pdf"}, "--sides: sideways not in"},
      {{}, "DOCUMENT-URL is required"},
      {{"--bogus", "a.pdf"}, "--bogus"},
      {{"--copies", "many", "a.pdf"}, "--copies"},
      {{"--ticket", unknownKey.string(), "a.pdf"}, "unknown key \"colour\""},
      {{"--ticket", notJson.string(), "a.pdf"}, "not JSON"},
      {{"--ticket", (Files() / "missing.json").string(), "a.pdf"}, "missing.json"},
  };
  for (const Case& c : cases) {
    const RunResult result = Encode(c.args);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(ProgramsTest, TheServerStopsCleanlyOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    auto server = StartServer();
    server->Signal(signal);
    EXPECT_EQ(server->WaitExit(kBound), 0) << "signal " << signal << "\n" << server->Err();
    EXPECT_EQ(Encode({"report.pdf"}).status, 3) << "still served after signal " << signal;
  }
}

TEST_F(ProgramsTest, ASecondServerOnTheSameSocketSaysSoAndTheFirstServesOn) {
  auto first = StartServer();
  ChildProcess second(JDF_ENCODER_SERVER, {}, Environment());
  EXPECT_EQ(second.WaitExit(kBound), 1);
  EXPECT_NE(second.Err().find("jdf-encoder-server: cannot offer service MERVALOX at " + SocketPath()),
            std::string::npos)
      << second.Err();
  EXPECT_EQ(Encode({"report.pdf"}).status, 0);
}

TEST_F(ProgramsTest, BothProgramsTellTheirVersionAndHelp) {
  for (const char* program : {JDF_ENCODE, JDF_ENCODER_SERVER}) {
    const RunResult version = mervalox::testing::Run(program, {"--version"}, Environment(), kBound);
    EXPECT_EQ(version.status, 0) << program;
    EXPECT_NE(version.out.find("1.0.0"), std::string::npos) << program << ": " << version.out;
    const RunResult help = mervalox::testing::Run(program, {"--help"}, Environment(), kBound);
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_NE(help.out.find("Usage"), std::string::npos) << program << ": " << help.out;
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
