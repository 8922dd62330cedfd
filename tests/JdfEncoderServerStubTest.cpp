#include "JdfEncoderServerStub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeObjects.h"
#include "JdfEncoderSessionStub.h"
#include "quorl/ipc/RuntimeError.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A root stub (object id 0) serving `server` on `connection`, a recording server connection
// whose stubs get ids from 1.
struct ServerStubTest : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>([this](const std::string&) {
    connection->Mark("implementation");
    return session;
  });
  std::shared_ptr<JdfEncoderServerStub> root = std::make_shared<JdfEncoderServerStub>(server, 0, connection);
  RecordCapture capture;

  ~ServerStubTest() override { connection->DropStubs(); }

  StreamPtr Receive(const std::string& hex, StreamPtr* request = nullptr) {
    StreamPtr stream = StreamOf(FromHex(hex));
    if (request != nullptr) *request = stream;
    return root->Receive(stream, connection);
  }
};

TEST_F(ServerStubTest, ConnectAnswersWithTheServersReferenceAndVersion) {
  StreamPtr request;
  StreamPtr reply = Receive("00 00 00 00 00 EE", &request);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ToHex(*reply), "01 00 00 00 05 00 00 00 31 2E 30 2E 30");
  EXPECT_EQ(reply->Capacity(), 13u);
  EXPECT_EQ(request->Remaining(), 1u);  // nothing behind the method id is read
  // Freed after the reply is allocated and before the reference is written.
  EXPECT_THAT(Trail(*connection), ElementsAre("Allocate 13", "Free", "GetOrCreateStub JdfEncoderServer"));

  // The reference names a stub of this connection that serves the very server object.
  auto served = std::dynamic_pointer_cast<JdfEncoderServerStub>(connection->GetStub(1));
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(served->GetImplementation(), server);
  EXPECT_THAT(capture.Records(), IsEmpty());
}

TEST_F(ServerStubTest, EveryConnectHandsOutOneMoreReferenceToTheSameStub) {
  ASSERT_NE(Receive("00 00 00 00 00"), nullptr);
  StreamPtr reply = Receive("00 00 00 00 00");
  EXPECT_EQ(ToHex(*reply), "01 00 00 00 05 00 00 00 31 2E 30 2E 30");
  EXPECT_EQ(connection->StubCount(), 1u);
  EXPECT_EQ(connection->GetStub(1)->DecreaseReferenceCount(0), 2);
}

TEST_F(ServerStubTest, StubOfAnEmptyServerAnswersConnectWithNoObject) {
  auto empty = std::make_shared<JdfEncoderServerStub>(nullptr, 0, connection);
  StreamPtr reply = empty->Receive(StreamOf(FromHex("00 00 00 00 00")), connection);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ToHex(*reply), "FF FF FF FF 05 00 00 00 31 2E 30 2E 30");
  EXPECT_EQ(connection->StubCount(), 0u);
}

TEST_F(ServerStubTest, RegisterEncoderClientAnswersWithTheSessionsReference) {
  StreamPtr request;
  StreamPtr reply = Receive("02 03 00 00 00 03 00 00 00 61 62 63", &request);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ToHex(*reply), "01 00 00 00");
  EXPECT_THAT(server->ClientNames(), ElementsAre("abc"));
  EXPECT_EQ(request->Remaining(), 0u);
  EXPECT_THAT(Trail(*connection),
              ElementsAre("Free", "Mark implementation", "Allocate 4", "GetOrCreateStub JdfEncoderSession"));

  // The session lives on in its stub, not in the server stub.
  auto sessionStub = std::dynamic_pointer_cast<JdfEncoderSessionStub>(connection->GetStub(1));
  ASSERT_NE(sessionStub, nullptr);
  EXPECT_EQ(sessionStub->GetImplementation(), session);
  std::weak_ptr<FakeSession> watched = session;
  session.reset();
  EXPECT_FALSE(watched.expired());
  ASSERT_NE(connection->GetStub(1), nullptr);
  connection->DecreaseStubReferenceCount(connection->GetStub(1), 1, JdfEncoderSessionStub::kInterfaceName);
  sessionStub.reset();
  EXPECT_TRUE(watched.expired());
}

// A server that hands out no session, and a stub serving no server, both answer with the
// reference of no object, which the client decodes as an empty session.
TEST_F(ServerStubTest, NoSessionIsAnsweredWithNoObject) {
  auto refusing = std::make_shared<FakeServer>([](const std::string&) { return nullptr; });
  for (const auto& implementation :
       {std::shared_ptr<IJdfEncoderServer>(refusing), std::shared_ptr<IJdfEncoderServer>()}) {
    auto stub = std::make_shared<JdfEncoderServerStub>(implementation, 0, connection);
    StreamPtr reply = stub->Receive(StreamOf(FromHex("02 03 00 00 00 00 00 00 00")), connection);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ToHex(*reply), "FF FF FF FF");
  }
  EXPECT_THAT(refusing->ClientNames(), ElementsAre(""));
  EXPECT_EQ(connection->StubCount(), 0u);
}

TEST_F(ServerStubTest, MalformedRegisterEncoderClientThrowsBeforeTheImplementationRuns) {
  EXPECT_THROW(Receive("02 03 00 00 00 05 00 00 00 61"), quorl::ipc::RuntimeError);
  EXPECT_THROW(Receive("02 03 00 00 00 00 00 00 80"), quorl::ipc::RuntimeError);
  EXPECT_THAT(server->ClientNames(), IsEmpty());
  EXPECT_THAT(Trail(*connection), IsEmpty());
}

// Every cut of a well-formed request, and every byte of it set to an edge value, is served or
// refused with the stream's error; nothing reads outside the request.
TEST_F(ServerStubTest, DamagedRequestsAreServedOrRefusedCleanly) {
  const Bytes good = FromHex("02 03 00 00 00 03 00 00 00 61 62 63");
  int refused = 0;
  for (const Bytes& request : DamagedCopies(good)) {
    try {
      root->Receive(StreamOf(request), connection);
    } catch (const quorl::ipc::RuntimeError&) {
      ++refused;
    }
  }
  EXPECT_GE(refused, static_cast<int>(good.size()));
}

}  // namespace
