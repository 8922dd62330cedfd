// What the stubs of both interfaces share through StubBase, checked for each: the RELEASE
// branch, ADD_REF and the method ids of other interfaces, the reference count and what a stub
// answers about itself.
#include "StubBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "FakeObjects.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionStub.h"

namespace {

using namespace quorl::iface::mervalox;
using namespace mervalox::testing;
using quorl::diag::RecordCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One interface's stub: its served object, the request headers (module id 2, method id) of its
// RELEASE and ADD_REF, and method ids it does not serve.
struct ServerStubCase {
  using Stub = JdfEncoderServerStub;
  using Interface = IJdfEncoderServer;
  using Fake = FakeServer;
  static constexpr char kRelease[] = "02 01 00 00 00";
  static constexpr char kAddRef[] = "02 02 00 00 00";
  static std::vector<const char*> ForeignMethodIds() {
    return {"04 00 00 00", "05 00 00 00", "06 00 00 00", "07 00 00 00", "00 00 00 80"};
  }
  static bool Called(const Fake& fake) { return !fake.ClientNames().empty(); }
};

struct SessionStubCase {
  using Stub = JdfEncoderSessionStub;
  using Interface = IJdfEncoderSession;
  using Fake = FakeSession;
  static constexpr char kRelease[] = "02 04 00 00 00";
  static constexpr char kAddRef[] = "02 05 00 00 00";
  static std::vector<const char*> ForeignMethodIds() {
    return {"00 00 00 00", "01 00 00 00", "02 00 00 00", "03 00 00 00", "07 00 00 00", "FF FF FF FF"};
  }
  static bool Called(const Fake& fake) { return fake.calls > 0; }
};

// A stub under object id 3, made for `object` on `home` (its own connection); the requests
// arrive through `caller`, another handler, so a test sees which one a stub uses.
template <typename Case>
struct StubBaseTest : ::testing::Test {
  using Stub = typename Case::Stub;

  std::shared_ptr<RecordingConnection> home = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<RecordingConnection> caller = std::make_shared<RecordingConnection>(true);
  std::shared_ptr<typename Case::Fake> object = std::make_shared<typename Case::Fake>();
  std::shared_ptr<Stub> stub = std::make_shared<Stub>(object, 3, home);
  RecordCapture capture;

  // `hex` is the request behind its object id: module id, method id, body.
  StreamPtr Receive(const std::string& hex, StreamPtr* request = nullptr) {
    StreamPtr stream = StreamOf(FromHex(hex));
    if (request != nullptr) *request = stream;
    return stub->Receive(stream, caller);
  }
};

using StubCases = ::testing::Types<ServerStubCase, SessionStubCase>;
TYPED_TEST_SUITE(StubBaseTest, StubCases);

TYPED_TEST(StubBaseTest, ReleaseHandsTheCountToTheRuntimeThroughItsOwnConnection) {
  this->stub->IncreaseReferenceCount();
  this->stub->IncreaseReferenceCount();
  StreamPtr request;
  StreamPtr reply = this->Receive(std::string(TypeParam::kRelease) + " 03 00 00 00", &request);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0u);
  EXPECT_THAT(Trail(*this->home),
              ElementsAre("DecreaseStubReferenceCount 3 " + std::string(TypeParam::Stub::kInterfaceName)));
  EXPECT_THAT(Trail(*this->caller), ElementsAre("Allocate 0", "Free"));
  EXPECT_EQ(this->caller->EventsOf(Event::Kind::Free)[0].stream, request.get());
  EXPECT_EQ(this->stub->DecreaseReferenceCount(0), 0);  // the fake lowered the count by 3
  EXPECT_THAT(this->capture.Records(), IsEmpty());
}

TYPED_TEST(StubBaseTest, AddRefIsReportedAndLeftUnanswered) {
  StreamPtr request;
  EXPECT_EQ(this->Receive(std::string(TypeParam::kAddRef) + " AA", &request), nullptr);

  const auto fatals = this->capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].text, kAddRefText);
  EXPECT_EQ(fatals[0].text, "ADD_REF should not occur!");
  EXPECT_EQ(fatals[0].sourceFile, TypeParam::Stub::kSourceFile);
  EXPECT_EQ(fatals[0].function, TypeParam::Stub::kReceiveFunction);
  EXPECT_EQ(fatals[0].component, "MERVALOX");
  EXPECT_EQ(fatals[0].messageNumber, 11504);
  EXPECT_THAT(Trail(*this->caller), IsEmpty());  // no Free, no reply
  EXPECT_THAT(Trail(*this->home), IsEmpty());
  EXPECT_EQ(request->Remaining(), 1u);
  EXPECT_EQ(this->stub->DecreaseReferenceCount(0), 1);
  EXPECT_FALSE(TypeParam::Called(*this->object));
}

TYPED_TEST(StubBaseTest, MethodIdsOfOtherInterfacesAreReportedAndNothingBehindThemIsRead) {
  for (const char* methodId : TypeParam::ForeignMethodIds()) {
    SCOPED_TRACE(methodId);
    this->capture.Clear();
    this->caller->ClearEvents();
    StreamPtr request;
    EXPECT_EQ(this->Receive(std::string("02 ") + methodId + " 61 62 63", &request), nullptr);
    EXPECT_THAT(FatalTexts(this->capture), ElementsAre("Unsupported method"));
    EXPECT_EQ(this->capture.Fatals()[0].function, TypeParam::Stub::kReceiveFunction);
    EXPECT_EQ(request->Remaining(), 3u);
    EXPECT_THAT(Trail(*this->caller), IsEmpty());
  }
  EXPECT_THAT(Trail(*this->home), IsEmpty());
  EXPECT_FALSE(TypeParam::Called(*this->object));
}

TYPED_TEST(StubBaseTest, DecreaseReferenceCountReportsOnlyBelowZero) {
  EXPECT_EQ(this->stub->DecreaseReferenceCount(1), 0);
  EXPECT_THAT(this->capture.Records(), IsEmpty());

  EXPECT_EQ(this->stub->DecreaseReferenceCount(3), -3);
  const auto fatals = this->capture.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].text, "Negative reference count");
  EXPECT_EQ(fatals[0].sourceFile, TypeParam::Stub::kSourceFile);
  EXPECT_EQ(fatals[0].function, TypeParam::Stub::kDecreaseReferenceCountFunction);

  for (int i = 0; i < 3; ++i) this->stub->IncreaseReferenceCount();
  EXPECT_EQ(this->stub->DecreaseReferenceCount(0), 0);
  EXPECT_EQ(this->capture.Fatals().size(), 1u);
}

// A count from outside can be anything; the count wraps rather than overflowing.
TYPED_TEST(StubBaseTest, ExtremeCountsWrapWithoutOverflow) {
  EXPECT_EQ(this->stub->DecreaseReferenceCount(std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min() + 1);
  EXPECT_EQ(this->stub->DecreaseReferenceCount(-2), std::numeric_limits<std::int32_t>::min() + 3);
  EXPECT_EQ(FatalTexts(this->capture), std::vector<std::string>(2, kNegativeReferenceCountText));
}

TYPED_TEST(StubBaseTest, AnswersWhatItServes) {
  using Interface = typename TypeParam::Interface;
  EXPECT_EQ(this->stub->GetStubId(), 3);
  EXPECT_EQ(this->stub->GetObject(), static_cast<void*>(static_cast<Interface*>(this->object.get())));
  EXPECT_EQ(this->stub->GetImplementation(), this->object);
  EXPECT_TRUE(this->stub->QueryFlag());
}

TYPED_TEST(StubBaseTest, KeepsItsObjectAliveForItsOwnLife) {
  std::weak_ptr<typename TypeParam::Fake> watched = this->object;
  this->object.reset();
  EXPECT_FALSE(watched.expired());
  this->stub.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
