// A client cannot make a server connection hold more stubs than its limit: references past the
// cap are refused, nothing is kept for them, and the server goes on serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionStub.h"
#include "Protocol.h"
#include "References.h"
#include "mervalox/JdfEncoderServerMarshaller.h"
#include "mervaloxConnector.h"
#include "quorl/ipc/LoopbackConnection.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::size_t kMaxStubs = 4;  // the server's own stub and three sessions

class StubLimitTest : public ::testing::Test {
 protected:
  StubLimitTest() {
    quorl::ipc::ConnectionLimits limits;
    limits.maxStubs = kMaxStubs;
    auto server = server_;
    pair_ = quorl::ipc::MakeLoopbackPair(
        ModuleList(),
        [server](std::uint32_t id, HandlerPtr handler) {
          return std::make_shared<JdfEncoderServerStub>(server, static_cast<std::int32_t>(id),
                                                        std::move(handler));
        },
        limits);
  }

  // The server as a client sees it after CONNECT.
  std::shared_ptr<IJdfEncoderServer> Connect() {
    StreamPtr request = pair_.client->Allocate(kRequestHeaderSize);
    WriteRequestHeader(request, kRootObjectId, 0, MethodId::kConnect, pair_.client);
    StreamPtr reply = pair_.client->Send(request, true);
    auto server = JdfEncoderServerMarshaller::Decode(reply, pair_.client);
    pair_.client->Free(reply);
    return server;
  }

  // Remembers every session it makes, to tell which ones are still alive.
  struct CountingServer : FakeServer {
    CountingServer()
        : FakeServer([this](const std::string&) {
            auto session = std::make_shared<FakeSession>();
            made.push_back(session);
            return session;
          }) {}
    std::size_t Alive() const {
      std::size_t alive = 0;
      for (const auto& session : made) alive += session.expired() ? 0 : 1;
      return alive;
    }
    std::vector<std::weak_ptr<IJdfEncoderSession>> made;
  };

  std::shared_ptr<CountingServer> server_ = std::make_shared<CountingServer>();
  quorl::ipc::LoopbackPair pair_;
};

TEST_F(StubLimitTest, SessionsPastTheCapAreRefusedAndTheServerStaysHealthy) {
  const auto server = Connect();
  ASSERT_NE(server, nullptr);
  std::vector<std::shared_ptr<IJdfEncoderSession>> sessions;
  for (int i = 0; i < 3; ++i)
    sessions.push_back(server->registerEncoderClient("client " + std::to_string(i)));
  for (const auto& session : sessions) ASSERT_NE(session, nullptr);
  ASSERT_EQ(pair_.server->StubCount(), kMaxStubs);

  RecordCapture capture;
  EXPECT_EQ(server->registerEncoderClient("one too many"), nullptr);
  ASSERT_EQ(capture.Fatals().size(), 2u);
  EXPECT_THAT(capture.Fatals()[0].text, HasSubstr("its limit; a JdfEncoderSession reference is refused"));
  EXPECT_EQ(capture.Fatals()[1].text, JdfEncoderSessionReference::kDecodeFailedText);

  // However often it asks, the connection holds no more, and no refused session is kept.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(server->registerEncoderClient("again"), nullptr);
  EXPECT_EQ(pair_.server->StubCount(), kMaxStubs);
  EXPECT_EQ(server_->Alive(), 3u);

  // The sessions it holds still work, and a released one makes room for a new one.
  std::string output;
  EXPECT_TRUE(sessions[0]->encodeTicket("doc.pdf", SampleTicket(), output));
  EXPECT_EQ(output, "<jdf>doc.pdf</jdf>");
  sessions.pop_back();
  EXPECT_EQ(pair_.server->StubCount(), kMaxStubs - 1);
  EXPECT_NE(server->registerEncoderClient("after a release"), nullptr);
  EXPECT_NE(Connect(), nullptr);  // CONNECT finds the server's stub it already has
}

}  // namespace
