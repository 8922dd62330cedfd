// Whole conversations: a client and a server in one process, over the runtime's loopback
// connection and through the library's entry points.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionProxy.h"
#include "JdfEncoderSessionStub.h"
#include "mervaloxConnector.h"
#include "quorl/ipc/LoopbackConnection.h"
#include "quorl/ipc/Transport.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The client end of a loopback pair, recording the requests sent through it.
class Tap : public ConnectionHandler {
 public:
  explicit Tap(std::shared_ptr<ConnectionHandler> inner) : inner_(std::move(inner)) {}

  std::vector<Bytes> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  StreamPtr Allocate(std::int32_t size) override { return inner_->Allocate(size); }
  StreamPtr Send(StreamPtr request, bool wait) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(BytesOf(*request));
    }
    return inner_->Send(std::move(request), wait);
  }
  void Free(StreamPtr stream) override { inner_->Free(std::move(stream)); }
  bool IsServer() override { return inner_->IsServer(); }
  std::uint8_t GetModuleId(const std::string& name) override { return inner_->GetModuleId(name); }
  std::shared_ptr<quorl::ipc::IStub> GetStub(std::int32_t id) override { return inner_->GetStub(id); }
  std::shared_ptr<quorl::ipc::IStub> GetOrCreateStub(void* object, const std::string& name,
                                                     const quorl::ipc::StubFactory& factory) override {
    return inner_->GetOrCreateStub(object, name, factory);
  }
  std::shared_ptr<quorl::ipc::IProxy> GetOrCreateProxy(std::int32_t id,
                                                       const quorl::ipc::ProxyFactory& factory) override {
    return inner_->GetOrCreateProxy(id, factory);
  }
  void RemoveProxy(std::int32_t id) override { inner_->RemoveProxy(id); }
  void DecreaseStubReferenceCount(std::shared_ptr<quorl::ipc::IStub> stub, std::int32_t count,
                                  const std::string& name) override {
    inner_->DecreaseStubReferenceCount(std::move(stub), count, name);
  }

 private:
  std::shared_ptr<ConnectionHandler> inner_;
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
};

// Connects every client to `server` over a new loopback pair, its root stubs made as the
// connector's are.
class LoopbackTransport : public quorl::ipc::Transport {
 public:
  explicit LoopbackTransport(std::shared_ptr<IJdfEncoderServer> server) : server_(std::move(server)) {}

  std::unique_ptr<quorl::ipc::Service> Listen(quorl::ipc::ServiceRegistration) override { return nullptr; }
  std::shared_ptr<ConnectionHandler> Connect(const std::string&,
                                             const std::vector<std::string>& moduleList) override {
    auto server = server_;
    pair = quorl::ipc::MakeLoopbackPair(moduleList, [server](std::uint32_t id, HandlerPtr handler) {
      return std::make_shared<JdfEncoderServerStub>(server, static_cast<std::int32_t>(id),
                                                    std::move(handler));
    });
    tap = std::make_shared<Tap>(pair.client);
    return tap;
  }

  quorl::ipc::LoopbackPair pair;
  std::shared_ptr<Tap> tap;

 private:
  std::shared_ptr<IJdfEncoderServer> server_;
};

// The sessions a server hands out, watched so a test sees them destroyed.
struct WatchedSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<FakeSession>> made;

  FakeServer::MakeSession Maker() {
    return [this](const std::string&) {
      auto session = std::make_shared<FakeSession>();
      std::lock_guard lock(mutex);
      made.push_back(session);
      return session;
    };
  }
  bool AllDestroyed() {
    std::lock_guard lock(mutex);
    for (const auto& session : made)
      if (!session.expired()) return false;
    return true;
  }
};

struct LoopbackConversationTest : ::testing::Test {
  WatchedSessions sessions;
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(sessions.Maker());
  std::shared_ptr<LoopbackTransport> transport = std::make_shared<LoopbackTransport>(server);
  std::shared_ptr<IJdfEncoderServerConnector> connector = std::make_shared<IJdfEncoderServerConnector>();
  RecordCapture capture;

  void SetUp() override { quorl::ipc::SetTransport(transport); }
  void TearDown() override { quorl::ipc::SetTransport(nullptr); }
};

TEST_F(LoopbackConversationTest, ClientsOnEightThreadsEncodeAndLeaveNothingBehind) {
  std::shared_ptr<IJdfEncoderServer> remote = connector->Connect();
  ASSERT_NE(remote, nullptr);
  std::shared_ptr<IJdfEncoderSession> shared = remote->registerEncoderClient("shared");
  ASSERT_NE(shared, nullptr);

  constexpr int kThreads = 8;
  constexpr int kTickets = 50;
  std::atomic<int> encoded{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::shared_ptr<IJdfEncoderSession> own = remote->registerEncoderClient("client-" + std::to_string(t));
      for (int i = 0; i < kTickets; ++i) {
        const std::string input = "ticket " + std::to_string(t) + "/" + std::to_string(i);
        for (IJdfEncoderSession* session : {shared.get(), own.get()}) {
          std::string output;
          if (session != nullptr && session->encodeTicket(input, SampleTicket(), output) &&
              output == "<jdf>" + input + "</jdf>")
            ++encoded;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(encoded, 2 * kThreads * kTickets);
  EXPECT_EQ(server->ClientNames().size(), 1u + kThreads);
  // Each thread's own session was released as the thread ended; the server's and the shared
  // session's stubs remain.
  EXPECT_EQ(transport->pair.server->StubCount(), 2u);

  shared.reset();
  remote.reset();
  // Every proxy released its references: the server side holds no stub, and the sessions are gone.
  EXPECT_EQ(transport->pair.server->StubCount(), 0u);
  EXPECT_EQ(transport->pair.client->LiveProxyCount(), 0u);
  EXPECT_TRUE(sessions.AllDestroyed());
  EXPECT_THAT(capture.Fatals(), IsEmpty());
}

TEST_F(LoopbackConversationTest, OneSessionHandedOutTwiceIsOneStubAndOneProxyReleasedTogether) {
  auto session = std::make_shared<FakeSession>();
  auto sameAgain = std::make_shared<FakeServer>([session](const std::string&) { return session; });
  transport = std::make_shared<LoopbackTransport>(sameAgain);
  quorl::ipc::SetTransport(transport);

  std::shared_ptr<IJdfEncoderServer> remote = connector->Connect();
  ASSERT_NE(remote, nullptr);
  std::shared_ptr<IJdfEncoderSession> first = remote->registerEncoderClient("a");
  std::shared_ptr<IJdfEncoderSession> second = remote->registerEncoderClient("b");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  auto proxy = std::dynamic_pointer_cast<JdfEncoderSessionProxy>(first);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ReferenceCount(), 2);
  const std::int32_t id = proxy->ObjectId();
  auto stub = std::dynamic_pointer_cast<JdfEncoderSessionStub>(transport->pair.server->GetStub(id));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetImplementation(), session);
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 2);
  EXPECT_EQ(transport->pair.server->StubCount(), 2u);
  stub.reset();

  const std::size_t sentBefore = transport->tap->Requests().size();
  first.reset();
  second.reset();
  proxy.reset();
  const auto requests = transport->tap->Requests();
  ASSERT_EQ(requests.size(), sentBefore + 1);
  const Bytes idBytes(reinterpret_cast<const std::uint8_t*>(&id),
                      reinterpret_cast<const std::uint8_t*>(&id) + 4);
  EXPECT_EQ(ToHex(requests.back()),
            ToHex(Concat({idBytes, FromHex("01 04 00 00 00 02 00 00 00")})));  // module id 1: "mervalox"
  EXPECT_EQ(transport->pair.server->StubCount(), 1u);                          // the server's own remains
  EXPECT_EQ(session.use_count(), 2);  // ours and the server implementation's
  EXPECT_THAT(capture.Fatals(), IsEmpty());
}

TEST_F(LoopbackConversationTest, LostConnectionEndsTheConversationCleanly) {
  std::shared_ptr<IJdfEncoderServer> remote = connector->Connect();
  ASSERT_NE(remote, nullptr);
  std::shared_ptr<IJdfEncoderSession> session = remote->registerEncoderClient("x");
  ASSERT_NE(session, nullptr);

  quorl::ipc::Disconnect(transport->pair);
  EXPECT_TRUE(sessions.AllDestroyed());  // the server dropped its stubs

  std::string output = "before";
  EXPECT_FALSE(session->encodeTicket("in", SampleTicket(), output));
  EXPECT_EQ(output, "");
  EXPECT_EQ(remote->registerEncoderClient("y"), nullptr);
  EXPECT_THAT(FatalTexts(capture), ElementsAre(JdfEncoderSessionProxy::kLostConnectionText,
                                               JdfEncoderServerProxy::kLostConnectionText));
  session.reset();
  remote.reset();  // releasing over a lost connection is quiet
  EXPECT_EQ(capture.Fatals().size(), 2u);
}

// The entry points over the in-process transport, as a server program and a client use them.
TEST(InProcessConversationTest, RegisterConnectEncodeAndRegisterAgain) {
  quorl::ipc::SetTransport(quorl::ipc::MakeInProcessTransport());
  RecordCapture capture;

  auto first = std::make_shared<FakeServer>();
  FakeServer::Register(first);
  std::shared_ptr<IJdfEncoderServer> remote = IJdfEncoderServer::Connect();
  ASSERT_NE(remote, nullptr);
  std::shared_ptr<IJdfEncoderSession> session = remote->registerEncoderClient("first client");
  ASSERT_NE(session, nullptr);
  std::string output;
  EXPECT_TRUE(session->encodeTicket("doc", SampleTicket(), output));
  EXPECT_EQ(output, "<jdf>doc</jdf>");
  EXPECT_THAT(first->ClientNames(), ElementsAre("first client"));
  EXPECT_THAT(capture.Fatals(), IsEmpty());
  session.reset();
  remote.reset();

  // A second registration: new connections get root stubs that serve the second server.
  auto second = std::make_shared<FakeServer>();
  FakeServer::Register(second);
  remote = IJdfEncoderServer::Connect();
  ASSERT_NE(remote, nullptr);
  EXPECT_NE(remote->registerEncoderClient("second client"), nullptr);
  EXPECT_THAT(second->ClientNames(), ElementsAre("second client"));
  EXPECT_THAT(first->ClientNames(), ElementsAre("first client"));
  remote.reset();

  FakeServer::Unregister();
  EXPECT_EQ(IJdfEncoderServer::Connect(), nullptr);
  const auto fatals = capture.Fatals();
  ASSERT_FALSE(fatals.empty());
  EXPECT_EQ(fatals.back().text, IJdfEncoderServerConnector::kNoConnectionText);
  quorl::ipc::SetTransport(nullptr);
}

}  // namespace
