#include "quorl/ipc/LoopbackConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "quorl/diag/RecordCapture.h"
#include "quorl/ipc/RuntimeError.h"
#include "quorl/ipc/Transport.h"

namespace {

using namespace quorl::ipc;

const std::vector<std::string> kModules{"mervalox", "pallondra"};

std::atomic<int> liveStubs{0};

// Answers every request with the bytes that follow its object id; throws on "boom".
class EchoStub : public IStub {
 public:
  explicit EchoStub(std::int32_t id) : id_(id) { ++liveStubs; }
  ~EchoStub() override { --liveStubs; }
  std::int32_t GetStubId() override { return id_; }
  void* GetObject() override { return this; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    const std::uint32_t n = request->Remaining();
    const std::uint8_t* bytes = request->Read(n);
    if (n == 4 && std::memcmp(bytes, "boom", 4) == 0) throw RuntimeError("boom");
    auto reply = handler->Allocate(static_cast<std::int32_t>(n));
    reply->Write(bytes, n);
    return reply;
  }
  void IncreaseReferenceCount() override { ++count_; }
  std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
  bool QueryFlag() override { return true; }

 private:
  std::int32_t id_;
  std::atomic<std::int32_t> count_{1};
};

RootStubFactory EchoRoot(std::atomic<int>* made = nullptr) {
  return [made](std::uint32_t id, std::shared_ptr<ConnectionHandler>) {
    if (made) ++*made;
    return std::make_shared<EchoStub>(static_cast<std::int32_t>(id));
  };
}

std::shared_ptr<ByteStream> Request(std::int32_t objectId, const std::string& body) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(4 + body.size()));
  stream->Write(&objectId, 4);
  stream->Write(body.data(), static_cast<std::uint32_t>(body.size()));
  return stream;
}

std::string Text(const std::shared_ptr<ByteStream>& reply) {
  return std::string(reinterpret_cast<const char*>(reply->Data()), reply->Size());
}

TEST(LoopbackConnectionTest, RootStubAnswersObjectZeroAndIsMadeOncePerConnection) {
  std::atomic<int> made{0};
  auto pair = MakeLoopbackPair(kModules, EchoRoot(&made));
  EXPECT_FALSE(pair.client->IsServer());
  EXPECT_TRUE(pair.server->IsServer());
  EXPECT_EQ(Text(pair.client->Send(Request(0, "hello"), true)), "hello");
  EXPECT_EQ(Text(pair.client->Send(Request(0, "again"), true)), "again");
  EXPECT_EQ(made, 1);
}

TEST(LoopbackConnectionTest, BadRequestsAreRecordedAndGetNoReply) {
  auto pair = MakeLoopbackPair(kModules, EchoRoot());
  quorl::diag::RecordCapture capture;
  EXPECT_EQ(pair.client->Send(Request(42, "x"), true), nullptr);
  EXPECT_EQ(pair.client->Send(Request(0, "boom"), true), nullptr);
  auto shortRequest = ByteStream::Create(2);
  shortRequest->Write("ab", 2);
  EXPECT_EQ(pair.client->Send(shortRequest, true), nullptr);
  auto fatals = capture.Fatals();
  ASSERT_EQ(fatals.size(), 3u);
  EXPECT_EQ(fatals[0].text, "request for object id 42, which this connection does not hold");
  EXPECT_EQ(fatals[1].text, "request to object id 0 failed: boom");
  EXPECT_EQ(fatals[2].text, "request of 2 bytes has no object id");
  EXPECT_EQ(Text(pair.client->Send(Request(0, "still served"), true)), "still served");
}

TEST(LoopbackConnectionTest, ModuleIdsFollowTheModuleList) {
  auto pair = MakeLoopbackPair(kModules, EchoRoot());
  EXPECT_EQ(pair.client->GetModuleId("mervalox"), 1);
  EXPECT_EQ(pair.server->GetModuleId("pallondra"), 2);
  EXPECT_THROW(pair.client->GetModuleId("nosuch"), RuntimeError);
}

TEST(LoopbackConnectionTest, AllocateRefusesNegativeAndOversizedStreams) {
  ConnectionLimits limits;
  limits.maxFrameBytes = 1024;
  auto pair = MakeLoopbackPair(kModules, EchoRoot(), limits);
  EXPECT_EQ(pair.client->Allocate(1024)->Capacity(), 1024u);
  EXPECT_THROW(pair.client->Allocate(1025), RuntimeError);
  EXPECT_THROW(pair.client->Allocate(-1), RuntimeError);
}

TEST(LoopbackConnectionTest, ClosingTheClientDropsTheServersStubs) {
  auto pair = MakeLoopbackPair(kModules, EchoRoot());
  int object;
  pair.server->GetOrCreateStub(&object, "I", [](std::int32_t id) { return std::make_shared<EchoStub>(id); });
  pair.client->Send(Request(0, "x"), true);
  EXPECT_EQ(liveStubs, 2);
  pair.client.reset();
  EXPECT_EQ(liveStubs, 0);
  EXPECT_EQ(pair.server->StubCount(), 0u);
}

TEST(LoopbackConnectionTest, DisconnectedClientGetsNoReplyAndTheServerLetsGo) {
  auto pair = MakeLoopbackPair(kModules, EchoRoot());
  pair.client->Send(Request(0, "x"), true);
  Disconnect(pair);
  EXPECT_EQ(liveStubs, 0);
  EXPECT_EQ(pair.client->Send(Request(0, "x"), true), nullptr);
}

TEST(LoopbackConnectionTest, NonPositiveReleaseIsIgnoredWithARecord) {
  auto pair = MakeLoopbackPair(kModules, EchoRoot());
  int object;
  auto stub = pair.server->GetOrCreateStub(&object, "I",
                                           [](std::int32_t id) { return std::make_shared<EchoStub>(id); });
  quorl::diag::RecordCapture capture;
  pair.server->DecreaseStubReferenceCount(stub, 0, "I");
  pair.server->DecreaseStubReferenceCount(stub, -1, "I");
  EXPECT_EQ(capture.Fatals().size(), 2u);
  EXPECT_EQ(pair.server->StubCount(), 1u);
  pair.server->DecreaseStubReferenceCount(stub, 1, "I");
  EXPECT_EQ(pair.server->StubCount(), 0u);
}

TEST(InProcessTransportTest, ConnectsToAnOfferedServiceAndRefusesOthers) {
  auto transport = MakeInProcessTransport();
  quorl::diag::RecordCapture capture;
  EXPECT_EQ(transport->Connect("MERVALOX", kModules), nullptr);
  auto service = transport->Listen({"MERVALOX", "I", "", kModules, EchoRoot(), {}});
  ASSERT_TRUE(service);
  EXPECT_EQ(transport->Listen({"MERVALOX", "I", "", kModules, EchoRoot(), {}}), nullptr);
  EXPECT_EQ(transport->Connect("MERVALOX", {"mervalox"}), nullptr);

  auto client = transport->Connect("MERVALOX", kModules);
  ASSERT_TRUE(client);
  EXPECT_EQ(Text(client->Send(Request(0, "ping"), true)), "ping");
  service->Stop();
  EXPECT_EQ(client->Send(Request(0, "ping"), true), nullptr);
  EXPECT_EQ(transport->Connect("MERVALOX", kModules), nullptr);
  EXPECT_EQ(capture.Fatals().size(), 4u);
}

}  // namespace
