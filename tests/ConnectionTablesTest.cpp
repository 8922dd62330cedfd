#include "ConnectionTables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace quorl::ipc;

// A stub that only counts, as the runtime sees it.
class CountingStub : public IStub {
 public:
  CountingStub(std::int32_t id, void* object) : id_(id), object_(object) {}
  std::int32_t GetStubId() override { return id_; }
  void* GetObject() override { return object_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>,
                                      std::shared_ptr<ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override { ++count; }
  std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count -= n; }
  bool QueryFlag() override { return true; }

  std::atomic<std::int32_t> count{1};

 private:
  std::int32_t id_;
  void* object_;
};

StubFactory FactoryFor(void* object) {
  return [object](std::int32_t id) { return std::make_shared<CountingStub>(id, object); };
}

int objects[4];

TEST(StubTableTest, FurtherReferenceToAnObjectRaisesItsOneStubsCount) {
  StubTable table(16);
  auto first = table.GetOrCreate(&objects[0], "JdfEncoderSession", FactoryFor(&objects[0]));
  auto again = table.GetOrCreate(&objects[0], "JdfEncoderSession", FactoryFor(&objects[0]));
  ASSERT_TRUE(first);
  EXPECT_EQ(first, again);
  EXPECT_EQ(std::static_pointer_cast<CountingStub>(first)->count, 2);
  EXPECT_EQ(table.Get(first->GetStubId()), first);

  auto otherInterface = table.GetOrCreate(&objects[0], "JdfEncoderServer", FactoryFor(&objects[0]));
  EXPECT_NE(otherInterface, first) << "one stub per object and interface";
  EXPECT_EQ(table.Size(), 2u);
}

TEST(StubTableTest, StubIsDroppedAtZeroAndItsIdNeverReused) {
  StubTable table(16);
  auto stub = table.GetOrCreate(&objects[1], "JdfEncoderSession", FactoryFor(&objects[1]));
  const std::int32_t id = stub->GetStubId();
  table.GetOrCreate(&objects[1], "JdfEncoderSession", FactoryFor(&objects[1]));
  table.Decrease(stub, 1);
  EXPECT_EQ(table.Get(id), stub);
  table.Decrease(stub, 1);
  EXPECT_EQ(table.Get(id), nullptr);

  auto next = table.GetOrCreate(&objects[1], "JdfEncoderSession", FactoryFor(&objects[1]));
  EXPECT_GT(next->GetStubId(), id);
}

TEST(StubTableTest, RefusesEmptyObjectsPastTheLimitAndAfterClear) {
  StubTable table(2);
  EXPECT_EQ(table.GetOrCreate(nullptr, "JdfEncoderSession", FactoryFor(nullptr)), nullptr);
  EXPECT_TRUE(table.GetOrCreate(&objects[0], "I", FactoryFor(&objects[0])));
  EXPECT_TRUE(table.GetOrCreate(&objects[1], "I", FactoryFor(&objects[1])));
  EXPECT_EQ(table.GetOrCreate(&objects[2], "I", FactoryFor(&objects[2])), nullptr);
  EXPECT_TRUE(table.GetOrCreate(&objects[1], "I", FactoryFor(&objects[1])))
      << "an existing stub is still found";

  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.GetOrCreate(&objects[3], "I", FactoryFor(&objects[3])), nullptr);
}

TEST(StubTableTest, ConcurrentReferencesAndReleasesBalance) {
  StubTable table(16);
  constexpr int kThreads = 8, kRounds = 2000;
  auto keeper = table.GetOrCreate(&objects[0], "I", FactoryFor(&objects[0]));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto stub = table.GetOrCreate(&objects[0], "I", FactoryFor(&objects[0]));
        table.Decrease(stub, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::static_pointer_cast<CountingStub>(keeper)->count, 1);
  EXPECT_EQ(table.Size(), 1u);
}

class CountingProxy : public IProxy {
 public:
  std::shared_ptr<ConnectionHandler> GetConnectionHandler() override { return nullptr; }
  void AddReference() override { ++references; }
  void ReleaseReferences() override {}
  int references = 1;
};

TEST(ProxyTableTest, LiveProxyGetsAReferenceAndANewerOneIsNotForgotten) {
  ProxyTable table;
  auto make = [] { return std::make_shared<CountingProxy>(); };
  auto first = table.GetOrCreate(5, make);
  EXPECT_EQ(table.GetOrCreate(5, make), first);
  EXPECT_EQ(std::static_pointer_cast<CountingProxy>(first)->references, 2);

  std::weak_ptr<IProxy> old = first;
  first.reset();  // the old proxy dies; before it removes itself a newer one takes its id
  auto newer = table.GetOrCreate(5, make);
  EXPECT_TRUE(old.expired());
  table.Remove(5);  // the old proxy's removal, arriving late
  EXPECT_EQ(table.GetOrCreate(5, make), newer);
  EXPECT_EQ(table.LiveCount(), 1u);

  EXPECT_EQ(table.GetOrCreate(-1, make), nullptr);
}

}  // namespace
