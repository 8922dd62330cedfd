// What the proxies of both interfaces share through ProxyBase, checked for each: the RELEASE
// their destruction sends, the module id they ask for once, what they answer about themselves.
#include "ProxyBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderSessionProxy.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One interface's proxy: the method id of its RELEASE and one call of it that its connection
// answers with one request and nothing more.
struct ServerProxyCase {
  using Proxy = JdfEncoderServerProxy;
  static constexpr char kReleaseMethodHex[] = "01 00 00 00";
  static void Call(Proxy& proxy, RecordingConnection& connection) {
    connection.ScriptReply(FromHex("FF FF FF FF"));  // no session: nothing else to send
    proxy.registerEncoderClient("x");
  }
};

struct SessionProxyCase {
  using Proxy = JdfEncoderSessionProxy;
  static constexpr char kReleaseMethodHex[] = "04 00 00 00";
  static void Call(Proxy& proxy, RecordingConnection& connection) {
    connection.ScriptReply(FromHex("01 00 00 00 00"));
    std::string output;
    proxy.encodeTicket("", TicketSettings{}, output);
  }
};

// A proxy for object id 7 on a client connection that numbers the module 2.
template <typename Case>
struct ProxyBaseTest : ::testing::Test {
  using Proxy = typename Case::Proxy;

  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>(false, 2);
  std::shared_ptr<Proxy> proxy = std::make_shared<Proxy>(7, connection);
  RecordCapture capture;

  void SetUp() override { connection->ClearEvents(); }
};

using ProxyCases = ::testing::Types<ServerProxyCase, SessionProxyCase>;
TYPED_TEST_SUITE(ProxyBaseTest, ProxyCases);

TYPED_TEST(ProxyBaseTest, DestructionReleasesEveryReferenceInOneRequest) {
  struct Case {
    int addedReferences;
    const char* countHex;
  };
  for (const Case& c : {Case{0, "01 00 00 00"}, Case{2, "03 00 00 00"}}) {
    SCOPED_TRACE(c.addedReferences);
    auto released = std::make_shared<typename TypeParam::Proxy>(7, this->connection);
    for (int i = 0; i < c.addedReferences; ++i) released->AddReference();
    EXPECT_EQ(released->ReferenceCount(), 1 + c.addedReferences);
    this->connection->ClearEvents();
    this->connection->ScriptLostReply();  // a lost connection is no fault here
    released.reset();

    const auto sends = this->connection->EventsOf(Event::Kind::Send);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(ToHex(sends[0].bytes),
              std::string("07 00 00 00 02 ") + TypeParam::kReleaseMethodHex + " " + c.countHex);
    EXPECT_THAT(Trail(*this->connection), ElementsAre("Allocate 13", "Send", "Free", "RemoveProxy 7"));
  }
  EXPECT_THAT(this->capture.Records(), IsEmpty());
}

TYPED_TEST(ProxyBaseTest, DestructorSurvivesAThrowingSend) {
  this->connection->ThrowOnSend(true);
  EXPECT_NO_THROW(this->proxy.reset());
  EXPECT_THAT(Trail(*this->connection), ElementsAre("Allocate 13", "Send"));
}

TYPED_TEST(ProxyBaseTest, AsksForTheModuleIdOnceAndCarriesItInEveryRequest) {
  auto other = std::make_shared<RecordingConnection>(false, 9);
  auto carrying = std::make_shared<typename TypeParam::Proxy>(5, other);
  for (int i = 0; i < 3; ++i) TypeParam::Call(*carrying, *other);
  carrying.reset();
  EXPECT_EQ(other->EventsOf(Event::Kind::GetModuleId).size(), 1u);
  EXPECT_EQ(other->EventsOf(Event::Kind::GetModuleId)[0].name, "mervalox");
  const auto sends = other->EventsOf(Event::Kind::Send);
  ASSERT_EQ(sends.size(), 4u);  // three calls and the RELEASE
  for (const Event& send : sends) EXPECT_EQ(send.bytes.at(4), 9);
}

TYPED_TEST(ProxyBaseTest, ExposesItsConnectionAndId) {
  EXPECT_EQ(this->proxy->GetConnectionHandler(), this->connection);
  EXPECT_EQ(this->proxy->ObjectId(), 7);
  EXPECT_EQ(this->proxy->ReferenceCount(), 1);
}

}  // namespace
