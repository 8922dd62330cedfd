#include "mervaloxConnector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "quorl/ipc/RuntimeError.h"
#include "quorl/ipc/Transport.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using quorl::diag::RecordKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A transport that hands out a scripted connection and keeps what servers register.
class FakeTransport : public quorl::ipc::Transport {
 public:
  struct FakeService : quorl::ipc::Service {
    explicit FakeService(std::atomic<int>& stops) : stops(stops) {}
    void Stop() override { ++stops; }
    std::atomic<int>& stops;
  };

  std::unique_ptr<quorl::ipc::Service> Listen(quorl::ipc::ServiceRegistration registration) override {
    std::lock_guard lock(mutex);
    registrations.push_back(std::move(registration));
    if (refusal) {
      if (refusal->kind != quorl::ipc::FailureKind::kNone) quorl::ipc::SetLastFailure(*refusal);
      return nullptr;
    }
    return std::make_unique<FakeService>(stops);
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& serviceName,
                                             const std::vector<std::string>& moduleList) override {
    std::lock_guard lock(mutex);
    connectedService = serviceName;
    connectedModules = moduleList;
    return connection;
  }

  std::mutex mutex;
  std::shared_ptr<ConnectionHandler> connection;  // what the next Connect returns
  std::string connectedService;
  std::vector<std::string> connectedModules;
  std::vector<quorl::ipc::ServiceRegistration> registrations;
  std::atomic<int> stops{0};
  // Set: Listen refuses, and tells why unless its kind is kNone.
  std::optional<quorl::ipc::Failure> refusal;
};

const std::vector<std::string> kModules = {"mervalox", "pallondra", "sorvintel", "gastrovel"};

struct ConnectorTest : ::testing::Test {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(false);
  std::shared_ptr<IJdfEncoderServerConnector> connector = std::make_shared<IJdfEncoderServerConnector>();
  RecordCapture capture;

  void SetUp() override {
    transport->connection = connection;
    quorl::ipc::SetTransport(transport);
  }
  void TearDown() override {
    connector.reset();
    quorl::ipc::SetTransport(nullptr);
  }
};

TEST_F(ConnectorTest, ConnectSendsConnectAndReturnsTheServerProxy) {
  connection->ScriptReply(FromHex("04 00 00 00 05 00 00 00 31 2E 30 2E 30"));
  std::shared_ptr<IJdfEncoderServer> server = connector->Connect();

  auto proxy = std::dynamic_pointer_cast<JdfEncoderServerProxy>(server);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ObjectId(), 4);
  EXPECT_EQ(proxy->GetConnectionHandler(), connection);
  EXPECT_EQ(transport->connectedService, "MERVALOX");
  EXPECT_EQ(transport->connectedModules, kModules);
  const auto sends = connection->EventsOf(Event::Kind::Send);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(ToHex(sends[0].bytes), "00 00 00 00 00 00 00 00 00");
  EXPECT_THAT(Trail(*connection),
              ElementsAre("Allocate 9", "Send", "GetOrCreateProxy 4", "GetModuleId mervalox", "Free"));
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(ConnectorTest, ServerOfAnotherVersionIsReportedAndStillReturned) {
  for (const std::string version : {"1.0.0 ", "1.0", ""}) {
    SCOPED_TRACE("'" + version + "'");
    capture.Clear();
    const auto length = static_cast<std::uint8_t>(version.size());
    const Bytes reply =
        Concat({FromHex("04 00 00 00"), Bytes{length, 0, 0, 0}, Bytes(version.begin(), version.end())});
    connection->ScriptReply(reply);
    std::shared_ptr<IJdfEncoderServer> server = connector->Connect();

    EXPECT_NE(std::dynamic_pointer_cast<JdfEncoderServerProxy>(server), nullptr);
    const auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].text, "Server version differs from client version (" + version + " != 1.0.0)");
    EXPECT_EQ(fatals[0].sourceFile, "src\\mervaloxConnector");
    EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::IJdfEncoderServerConnector::Connect");
    EXPECT_EQ(fatals[0].component, "MERVALOX");
    EXPECT_EQ(fatals[0].messageNumber, 11504);
  }
}

TEST_F(ConnectorTest, ConnectWithoutAnAnswerReportsAndReturnsNothing) {
  struct Case {
    const char* name;
    bool connects;
    const char* text;
  };
  for (const Case& c : {Case{"no connection", false, IJdfEncoderServerConnector::kNoConnectionText},
                        Case{"connection lost", true, IJdfEncoderServerConnector::kConnectionLostText}}) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    auto lost = std::make_shared<RecordingConnection>(false);
    lost->ScriptLostReply();
    transport->connection = c.connects ? lost : nullptr;
    EXPECT_EQ(connector->Connect(), nullptr);
    EXPECT_THAT(FatalTexts(capture), ElementsAre(c.text));
    EXPECT_EQ(capture.Fatals()[0].function, IJdfEncoderServerConnector::kConnectFunction);
  }
  EXPECT_STREQ(IJdfEncoderServerConnector::kNoConnectionText, "No connection to service MERVALOX");
  EXPECT_STREQ(IJdfEncoderServerConnector::kConnectionLostText, "The connection was lost during CONNECT");
}

TEST_F(ConnectorTest, ReplyNamingNoServerGivesNothingAfterTheVersionCheck) {
  connection->ScriptReply(FromHex("FF FF FF FF 03 00 00 00 31 2E 30"));
  EXPECT_EQ(connector->Connect(), nullptr);
  EXPECT_THAT(FatalTexts(capture), ElementsAre("Failed to decode JdfEncoderServer",
                                               "Server version differs from client version (1.0 != 1.0.0)"));
  EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 9", "Send", "GetOrCreateProxy -1", "Free"));
}

TEST_F(ConnectorTest, ReplyTooShortForItsFieldsThrows) {
  for (const char* replyHex : {"", "04 00", "04 00 00 00", "04 00 00 00 05 00 00 00 31"}) {
    SCOPED_TRACE(replyHex);
    connection->ScriptReply(FromHex(replyHex));
    EXPECT_THROW(connector->Connect(), quorl::ipc::RuntimeError);
  }
}

TEST_F(ConnectorTest, RegisterServerOffersTheServiceWithTheProtocolsIdentity) {
  auto server = std::make_shared<FakeServer>();
  connector->RegisterServer(server, false);

  ASSERT_EQ(transport->registrations.size(), 1u);
  const auto& registration = transport->registrations[0];
  EXPECT_EQ(registration.serviceName, "MERVALOX");
  EXPECT_EQ(registration.interfaceName, "JdfEncoderServer");
  EXPECT_EQ(registration.protocolChecksum, ProtocolChecksum);
  EXPECT_TRUE(std::regex_match(registration.protocolChecksum, std::regex("[0-9A-F]{32}")));
  EXPECT_EQ(registration.moduleList, kModules);
  EXPECT_EQ(registration.connector.lock(), connector);

  auto stubConnection = std::make_shared<RecordingConnection>(true);
  auto root =
      std::dynamic_pointer_cast<JdfEncoderServerStub>(registration.rootStubFactory(0, stubConnection));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetStubId(), 0);
  EXPECT_EQ(root->GetImplementation(), server);
  EXPECT_EQ(root->GetObject(), static_cast<void*>(static_cast<IJdfEncoderServer*>(server.get())));
  EXPECT_THAT(capture.Records(), IsEmpty());
}

// What a program reads after RegisterServer or Connect: the transport's reason, one of the
// connector's own when the transport gave none, and nothing once a later call succeeded.
TEST_F(ConnectorTest, RegistrationAndConnectionLeaveWhyTheyFailedOnTheCallingThread) {
  using quorl::ipc::FailureKind;
  struct Case {
    std::optional<quorl::ipc::Failure> refusal;
    FailureKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {quorl::ipc::Failure{FailureKind::kAlreadyServed, "served elsewhere"}, FailureKind::kAlreadyServed,
       "served elsewhere"},
      {quorl::ipc::Failure{}, FailureKind::kOther, "the transport could not offer service MERVALOX"},
      {std::nullopt, FailureKind::kNone, ""},
  };
  for (const Case& c : cases) {
    quorl::ipc::SetLastFailure({FailureKind::kLost, "from before"});
    transport->refusal = c.refusal;
    connector->RegisterServer(std::make_shared<FakeServer>(), false);
    const quorl::ipc::Failure failure = quorl::ipc::LastFailure();
    EXPECT_EQ(failure.kind, c.kind) << c.reason;
    EXPECT_EQ(failure.reason, c.reason);
  }
  // Read on the thread that registered: another thread has a failure of its own.
  quorl::ipc::SetLastFailure({FailureKind::kLost, "here"});
  std::thread([] { EXPECT_EQ(quorl::ipc::LastFailure().kind, FailureKind::kNone); }).join();

  transport->connection = nullptr;
  EXPECT_EQ(connector->Connect(), nullptr);
  EXPECT_EQ(quorl::ipc::LastFailure().kind, FailureKind::kOther);
  EXPECT_EQ(quorl::ipc::LastFailure().reason, "the transport could not connect to service MERVALOX");
}

TEST_F(ConnectorTest, RootStubsServeTheServerRegisteredWhenTheyAreMade) {
  auto first = std::make_shared<FakeServer>();
  auto second = std::make_shared<FakeServer>();
  std::weak_ptr<FakeServer> firstWatched = first;
  connector->RegisterServer(first, false);
  first.reset();
  auto stubConnection = std::make_shared<RecordingConnection>(true);
  auto before = std::dynamic_pointer_cast<JdfEncoderServerStub>(
      transport->registrations[0].rootStubFactory(0, stubConnection));

  connector->RegisterServer(second, false);
  auto after = std::dynamic_pointer_cast<JdfEncoderServerStub>(
      transport->registrations[1].rootStubFactory(0, stubConnection));
  auto afterThroughOldFactory = std::dynamic_pointer_cast<JdfEncoderServerStub>(
      transport->registrations[0].rootStubFactory(0, stubConnection));

  EXPECT_EQ(after->GetImplementation(), second);
  EXPECT_EQ(afterThroughOldFactory->GetImplementation(), second);
  EXPECT_EQ(before->GetImplementation(), firstWatched.lock());
  EXPECT_FALSE(firstWatched.expired());
  before.reset();
  EXPECT_TRUE(firstWatched.expired());  // the connector let go of it
}

TEST_F(ConnectorTest, UnregisterWithdrawsTheServiceAndKeepsTheServer) {
  auto server = std::make_shared<FakeServer>();
  std::weak_ptr<FakeServer> watched = server;
  connector->RegisterServer(server, false);
  server.reset();
  connector->UnregisterServer();
  EXPECT_EQ(transport->stops, 1);
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(connector->RegisteredServer(), watched.lock());
}

// Root stubs are made on the runtime's threads while a server may be registered again.
TEST_F(ConnectorTest, RegisteringAgainWhileRootStubsAreMadeIsSafe) {
  connector->RegisterServer(std::make_shared<FakeServer>(), false);
  const quorl::ipc::RootStubFactory factory = transport->registrations[0].rootStubFactory;
  auto stubConnection = std::make_shared<RecordingConnection>(true);
  std::atomic<bool> done{false};
  std::thread maker([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      auto stub = std::dynamic_pointer_cast<JdfEncoderServerStub>(factory(0, stubConnection));
      ASSERT_NE(stub->GetImplementation(), nullptr);
    }
  });
  for (int i = 0; i < 200; ++i) connector->RegisterServer(std::make_shared<FakeServer>(), false);
  done = true;
  maker.join();
}

// The entry points work on the library's one connector.
struct EntryPointTest : ConnectorTest {
  void SetUp() override {
    ConnectorTest::SetUp();
    quorl::diag::SetTraceLevel(2);
  }
  void TearDown() override {
    quorl::diag::SetTraceLevel(0);
    ConnectorTest::TearDown();
  }
};

TEST_F(EntryPointTest, ConnectAndUnregisterTraceTheirEntryAndRegisterDoesNot) {
  FakeServer::Register(std::make_shared<FakeServer>());
  EXPECT_THAT(capture.Records(), IsEmpty());
  ASSERT_EQ(transport->registrations.size(), 1u);

  connection->ScriptReply(FromHex("04 00 00 00 05 00 00 00 31 2E 30 2E 30"));
  EXPECT_NE(IJdfEncoderServer::Connect(), nullptr);
  FakeServer::Unregister();
  EXPECT_EQ(transport->stops, 1);

  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.kind, RecordKind::Trace);
    EXPECT_EQ(record.sourceFile, "src\\mervaloxConnector");
    EXPECT_EQ(record.component, "MERVALOX");
    EXPECT_EQ(record.text, "");
  }
  EXPECT_EQ(records[0].function, "quorl::iface::mervalox::IJdfEncoderServer::Connect");
  EXPECT_EQ(records[1].function, "quorl::iface::mervalox::IJdfEncoderServer::UnregisterServer");
}

TEST_F(EntryPointTest, TracesComeFirstAndOnlyWhenLevelTwoIsOn) {
  transport->connection = nullptr;
  EXPECT_EQ(IJdfEncoderServer::Connect(), nullptr);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, RecordKind::Trace);
  EXPECT_EQ(records[1].text, IJdfEncoderServerConnector::kNoConnectionText);

  capture.Clear();
  quorl::diag::SetTraceLevel(1);
  EXPECT_EQ(IJdfEncoderServer::Connect(), nullptr);
  EXPECT_THAT(FatalTexts(capture), ElementsAre(IJdfEncoderServerConnector::kNoConnectionText));
  EXPECT_EQ(capture.Records().size(), 1u);
}

}  // namespace
