// The marshallers of both interfaces, which are ReferenceCodec for each, checked alike: the
// stub or proxy a reference finds or makes, the id it travels as, and the ids and references
// that lead to no object.
#include "ReferenceCodec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FakeObjects.h"
#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionProxy.h"
#include "JdfEncoderSessionStub.h"
#include "mervalox/JdfEncoderServerMarshaller.h"
#include "mervalox/JdfEncoderSessionMarshaller.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One interface's marshaller, its classes and those of the other interface, whose stubs and
// proxies a reference of this one must never be taken for.
struct ServerReferenceCase {
  using Marshaller = JdfEncoderServerMarshaller;
  using Interface = IJdfEncoderServer;
  using Fake = FakeServer;
  using Stub = JdfEncoderServerStub;
  using Proxy = JdfEncoderServerProxy;
  using OtherFake = FakeSession;
  using OtherStub = JdfEncoderSessionStub;
  using OtherProxy = JdfEncoderSessionProxy;
  static constexpr char kName[] = "JdfEncoderServer";
  static bool Called(const Fake& fake) { return !fake.ClientNames().empty(); }
};

struct SessionReferenceCase {
  using Marshaller = JdfEncoderSessionMarshaller;
  using Interface = IJdfEncoderSession;
  using Fake = FakeSession;
  using Stub = JdfEncoderSessionStub;
  using Proxy = JdfEncoderSessionProxy;
  using OtherFake = FakeServer;
  using OtherStub = JdfEncoderServerStub;
  using OtherProxy = JdfEncoderServerProxy;
  static constexpr char kName[] = "JdfEncoderSession";
  static bool Called(const Fake& fake) { return fake.calls > 0; }
};

template <typename Case>
struct ReferenceCodecTest : ::testing::Test {
  using Marshaller = typename Case::Marshaller;
  using Interface = typename Case::Interface;

  std::shared_ptr<RecordingConnection> server = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<RecordingConnection> client = std::make_shared<RecordingConnection>(false);
  std::shared_ptr<typename Case::Fake> object = std::make_shared<typename Case::Fake>();
  RecordCapture capture;

  ~ReferenceCodecTest() override { server->DropStubs(); }

  static std::string EncodedHex(const std::shared_ptr<Interface>& reference, const HandlerPtr& handler) {
    auto stream = ByteStream::Create(static_cast<std::uint32_t>(Marshaller::SizeOf(reference)));
    Marshaller::Encode(stream, reference, handler);
    return ToHex(*stream);
  }
};

using ReferenceCases = ::testing::Types<ServerReferenceCase, SessionReferenceCase>;
TYPED_TEST_SUITE(ReferenceCodecTest, ReferenceCases);

TYPED_TEST(ReferenceCodecTest, SizeIsFourWhateverTheReference) {
  using Marshaller = typename TypeParam::Marshaller;
  EXPECT_EQ(Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(Marshaller::SizeOf(this->object), 4);
}

TYPED_TEST(ReferenceCodecTest, ServerSideEncodeMakesTheStubOnceAndCountsEveryReference) {
  const std::string made = "GetOrCreateStub " + std::string(TypeParam::kName);
  EXPECT_EQ(this->EncodedHex(this->object, this->server), "01 00 00 00");
  EXPECT_EQ(this->EncodedHex(this->object, this->server), "01 00 00 00");
  EXPECT_THAT(Trail(*this->server), ElementsAre(made, made));

  auto stub = std::dynamic_pointer_cast<typename TypeParam::Stub>(this->server->GetStub(1));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetImplementation(), this->object);
  EXPECT_EQ(stub->GetObject(),
            static_cast<void*>(static_cast<typename TypeParam::Interface*>(this->object.get())));
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 2);
  EXPECT_EQ(this->server->StubCount(), 1u);
}

TYPED_TEST(ReferenceCodecTest, ServerSideRoundTripGivesBackTheVerySameObject) {
  using Marshaller = typename TypeParam::Marshaller;
  auto stream = ByteStream::Create(4);
  Marshaller::Encode(stream, this->object, this->server);
  EXPECT_EQ(ToHex(*stream), "01 00 00 00");
  std::shared_ptr<typename TypeParam::Interface> decoded = Marshaller::Decode(stream, this->server);
  EXPECT_EQ(decoded, std::shared_ptr<typename TypeParam::Interface>(this->object));
  EXPECT_EQ(std::dynamic_pointer_cast<typename TypeParam::Proxy>(decoded), nullptr);
  EXPECT_THAT(this->capture.Records(), IsEmpty());
}

TYPED_TEST(ReferenceCodecTest, DecodeThatLeadsToNoObjectIsReportedAndConsumesTheId) {
  using Marshaller = typename TypeParam::Marshaller;
  const std::string name = TypeParam::kName;
  const auto otherObject = std::make_shared<typename TypeParam::OtherFake>();
  this->server->AddStub(std::make_shared<typename TypeParam::OtherStub>(otherObject, 4, this->server));
  this->server->AddStub(std::make_shared<typename TypeParam::Stub>(nullptr, 5, this->server));
  auto liveOtherProxy = this->client->GetOrCreateProxy(
      6, [this] { return std::make_shared<typename TypeParam::OtherProxy>(6, this->client); });
  struct Case {
    const char* name;
    bool onServer;
    const char* idHex;
  };
  const Case cases[] = {
      {"unknown id", true, "63 00 00 00"},
      {"stub of the other interface", true, "04 00 00 00"},
      {"stub serving nothing", true, "05 00 00 00"},
      {"negative id on a server", true, "FF FF FF FF"},
      {"negative id on a client", false, "FF FF FF FF"},
      {"proxy of the other interface", false, "06 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->capture.Clear();
    auto stream = StreamOf(FromHex(std::string(c.idHex) + " AB"));
    EXPECT_EQ(Marshaller::Decode(stream, c.onServer ? HandlerPtr(this->server) : HandlerPtr(this->client)),
              nullptr);
    EXPECT_EQ(stream->Remaining(), 1u);
    const auto fatals = this->capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].text, "Failed to decode " + name);
    EXPECT_EQ(fatals[0].sourceFile, "src\\" + name + "Marshaller");
    EXPECT_EQ(fatals[0].function, "quorl::iface::mervalox::" + name + "Marshaller::Decode");
  }
}

TYPED_TEST(ReferenceCodecTest, ClientSideDecodeFindsOrMakesTheProxyAndEncodesItBack) {
  using Marshaller = typename TypeParam::Marshaller;
  std::shared_ptr<typename TypeParam::Interface> first =
      Marshaller::Decode(StreamOf(FromHex("05 00 00 00")), this->client);
  auto proxy = std::dynamic_pointer_cast<typename TypeParam::Proxy>(first);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ObjectId(), 5);
  EXPECT_EQ(proxy->ReferenceCount(), 1);

  std::shared_ptr<typename TypeParam::Interface> second =
      Marshaller::Decode(StreamOf(FromHex("05 00 00 00")), this->client);
  EXPECT_EQ(second, first);
  EXPECT_EQ(proxy->ReferenceCount(), 2);

  EXPECT_EQ(this->EncodedHex(first, this->client), "05 00 00 00");
  EXPECT_THAT(this->capture.Records(), IsEmpty());
}

// A reference with no wire form travels as an id no object has; the runtime refuses to make a
// proxy for it, so the peer decodes an empty reference.
TYPED_TEST(ReferenceCodecTest, ReferencesWithNoWireFormAreWrittenAsNoObject) {
  using Interface = typename TypeParam::Interface;
  auto elsewhere = std::make_shared<RecordingConnection>(false);
  auto foreignProxy = std::make_shared<typename TypeParam::Proxy>(5, elsewhere);
  struct Case {
    const char* name;
    bool onServer;
    std::shared_ptr<Interface> reference;
    std::optional<std::shared_ptr<quorl::ipc::IStub>> stubOverride;
  };
  const Case cases[] = {
      {"empty, on a server", true, nullptr, std::nullopt},
      {"refused by a full table", true, this->object, std::shared_ptr<quorl::ipc::IStub>()},
      {"stub of the other interface", true, this->object,
       std::make_shared<typename TypeParam::OtherStub>(std::make_shared<typename TypeParam::OtherFake>(), 8,
                                                       this->server)},
      {"empty, on a client", false, nullptr, std::nullopt},
      {"a client's own object", false, this->object, std::nullopt},
      {"proxy of another connection", false, foreignProxy, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_shared<RecordingConnection>(c.onServer);
    if (c.stubOverride) connection->OverrideGetOrCreateStub(*c.stubOverride);
    EXPECT_EQ(this->EncodedHex(c.reference, connection), "FF FF FF FF");
    EXPECT_EQ(connection->StubCount(), 0u);
  }
  EXPECT_THAT(this->capture.Records(), IsEmpty());
  EXPECT_FALSE(TypeParam::Called(*this->object));
}

}  // namespace
