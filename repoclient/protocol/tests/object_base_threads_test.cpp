// One object used from several threads at once, as objects registered
// "Both" are: setters, reads and updates must not corrupt the base.
#include "protocol/object_base.h"

#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace repoclient {
namespace {

constexpr GUID kIid = hv::GuidLiteral("9d3170f4-5ea2-4cb1-8a6d-4f5e60718293");

// Stands in for a registered object without a server: reads are answered locally and changes only
// counted, so a test can tell whether the shared base lost or repeated one.
class Counter : public IHVObjectImpl {
 public:
  bool AllowsNoSession() override { return true; }
  GUID GetInterfaceId() override { return kIid; }
  CComPtr<IDispatch> GetSelfDispatch() override { throw static_cast<HRESULT>(E_NOINTERFACE); }
  // The reply is a root with id 0 and one child that carries the requested id and the number 1; it
  // goes back through context.tree.
  void GetPropertiesFromServer(PropVal::List&, RequestContext& context) override {
    auto tree = std::make_shared<PropVal>(0u, static_cast<USHORT>(0));
    PropVal value(context.requestedId, VT_I4);
    value.value.vt = VT_I4;
    value.value.lVal = 1;
    tree->AddChild(value);
    context.tree = tree;
  }
  bool ReadProperty(const PropVal&) override { return true; }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List&,
                              std::shared_ptr<PropVal>&) override {
    // Either list may be null and then counts as 0. The counter is atomic because updates can run
    // on several threads at once.
    sentChanges += (first ? first->size() : 0) + (second ? second->size() : 0);
  }
  std::atomic<size_t> sentChanges{0};
};

TEST(ObjectBaseThreadsTest, ConcurrentChangesReadsAndUpdatesLoseNothing) {
  Counter object;
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&object, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Thread 0 uses 1000 to 1199 and thread 3 uses 1600 to 1799, so none of these ids meets
        // those read below, 5000 to 5003.
        ULONG id = 1000 + t * kRounds + i;  // every change its own id
        EXPECT_EQ(object.RecordULongProperty(id, i), S_OK);
        EXPECT_EQ(object.Read(5000 + t), S_OK);
        if (i % 10 == 9) {
          EXPECT_EQ(object.Update(), S_OK);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // With the threads joined nothing new can arrive, so after this update the count must be exact:
  // 4 * 200 = 800.
  EXPECT_EQ(object.Update(), S_OK);
  EXPECT_EQ(object.sentChanges.load(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_FALSE(object.HasPendingChanges());
}

TEST(ObjectBaseThreadsTest, RebindingWhileOtherThreadsUseTheConnection) {
  hv::test::Database databases[2];
  hv::test::LibraryConnection connections[2];
  hv::test::ScriptedSession* sessions[2] = {hv::test::ScriptedSession::Create(), hv::test::ScriptedSession::Create()};
  for (int i = 0; i < 2; ++i) {
    connections[i].SetSession(sessions[i]);
    connections[i].database = databases[i].AsDispatch();
  }
  {
    Counter object;
    // Bound before the threads start, so the readers find a connection from their first round on.
    ASSERT_EQ(object.put_Connection(connections[0].AsDispatch()), S_OK);
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) EXPECT_EQ(object.put_Connection(connections[i % 2].AsDispatch()), S_OK);
    });
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          IDispatch* database = nullptr;
          EXPECT_EQ(object.get_Database(&database), S_OK);
          // A fatal assertion returns from this lambda only, which ends the one thread before it
          // calls Release on null.
          ASSERT_NE(database, nullptr);
          database->Release();
          Counter child;
          child.InheritConnection(object);
          EXPECT_NE(child.GetSession(false), nullptr);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (int i = 0; i < 2; ++i) {
    // The object died with the block above, so a count other than 0 means that a reference taken
    // during the rebinding was not given back.
    EXPECT_EQ(databases[i].refs.load(), 0u);
    connections[i].SetSession(nullptr);
    sessions[i]->Release();
  }
}

}  // namespace
}  // namespace repoclient
