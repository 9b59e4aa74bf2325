// The entry requests as they leave the client: verb, target, headers and
// body bytes against the scripted HTTP server, through a logged-in
// session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hvclock.h"
#include "protocol/keep_alive.h"
#include "winbase.h"
#include "wire/prop_kinds.h"
#include "wire_test_support.h"

namespace repoclient::testing {
namespace {

TEST_F(EntryWireTest, FolderCreationIsOneLockWithTheCreationHeaders) {
  server.Reply(FolderRow(3));
  CComPtr<IDispatch> parent = LoadEntryByPath(connection, L"\\A");
  EXPECT_EQ("XREPORT", Last().verb);
  EXPECT_EQ("/hv/A", Last().target);
  EXPECT_NE(std::string::npos, Last().body.find("HV:browse"));

  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:9>").Header("X-HV-ID", "41"));
  CComPtr<IHVFolder> folder;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&folder));
  ASSERT_EQ(S_OK, folder->Create(CComBSTR(L"New Folder "), parent, VARIANT_TRUE));
  const RecordedRequest& r = Last();
  EXPECT_EQ("LOCK", r.verb);
  EXPECT_EQ("/hv/A/New%20Folder", r.target);
  EXPECT_EQ("second-120", r.Header("Timeout"));
  EXPECT_EQ("0", r.Header("Depth"));
  EXPECT_EQ("T", r.Header("X-HV-HeaderOnly"));
  EXPECT_EQ("T", r.Header("X-HV-Autorename"));
  EXPECT_EQ("folder", r.Header("X-HV-CreateEntry"));
  EXPECT_FALSE(r.Header("Overwrite").has_value());
  EXPECT_NE(std::string::npos, r.body.find("lockinfo"));
  EXPECT_NE(std::string::npos, r.body.find("exclusive"));
  // The owner is this session's user, also after the user changed.
  EXPECT_NE(std::string::npos, r.body.find("<D:owner>http://127.0.0.1/%2bHV/trustee/alice</D:owner>")) << r.body;
  session->SetUserName(L"bob");
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:10>").Header("X-HV-ID", "42"));
  CComPtr<IHVFolder> second;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&second));
  ASSERT_EQ(S_OK, second->Create(CComBSTR(L"Second"), parent, VARIANT_TRUE));
  EXPECT_NE(std::string::npos, Last().body.find("<D:owner>http://127.0.0.1/%2bHV/trustee/bob</D:owner>"))
      << Last().body;
  LONG id = 0;
  folder->get_ID(&id);
  EXPECT_EQ(41, id);
  server.SetFallback([](const RecordedRequest&) { return Branded(200); });
}

// A load by path sends its browse body as kept bytes: the very request the
// browse tree sends, also after the property dictionary changed.
TEST_F(EntryWireTest, LoadByPathSendsWhatItsBrowseTreeSends) {
  auto viaTree = [&] {
    std::set<ULONG> columns;
    IHVEntryImpl::AddEntryColumns(columns);
    RequestContext context;
    context.tree = IHVEntryImpl::BrowseBody(columns);
    PropVal::List headers;
    server.Reply(FolderRow(3));
    connection.GetSession(false)->SendRequest(L"XREPORT", HttpUrlEntryPath(L"\\A"), headers, context, 0);
    return Last();
  };
  auto viaLoad = [&] {
    server.Reply(FolderRow(3));
    EXPECT_TRUE(LoadEntryByPath(connection, L"\\A"));
    return Last();
  };
  for (int round = 0; round < 2; ++round) {
    for (int twice = 0; twice < 2; ++twice) {
      const RecordedRequest tree = viaTree(), load = viaLoad();
      EXPECT_EQ(tree.verb, load.verb);
      EXPECT_EQ(tree.target, load.target);
      EXPECT_EQ(tree.headers, load.headers);
      EXPECT_EQ(tree.body, load.body);
      EXPECT_NE(std::string::npos, load.body.find(round == 0 ? "<HV:column_id/>" : "<HV:renamed/>"));
    }
    RegisterProperty(100365, L"HV:renamed", kKindElement);  // HV:column_id renamed
  }
  InitializePropertyMap();
}

TEST_F(EntryWireTest, SeriesVerbKeepsItsTrailingSpace) {
  server.Reply(FolderRow(3));
  CComPtr<IDispatch> parent = LoadEntryByPath(connection, L"\\A");
  server.Reply(Branded(200).Header("X-HV-ID", "50"));
  server.Reply(Branded(200).Header("Lock-Token", "<s>"));
  CComPtr<IHVFolder> series;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&series));
  ASSERT_EQ(S_OK, series->CreateAsSeries(CComBSTR(L"S"), CComBSTR(L"C1"), parent, VARIANT_FALSE));
  requests = server.Requests();
  ASSERT_GE(requests.size(), 4u);
  const RecordedRequest& make = requests[requests.size() - 2];
  EXPECT_EQ("XHVMKSERIES ", make.verb);
  EXPECT_EQ("/hv/A/S", make.target);
  EXPECT_NE(std::string::npos, make.body.find("newseries"));
  EXPECT_NE(std::string::npos, make.body.find("C1"));
  EXPECT_EQ("LOCK", requests.back().verb);
  server.SetFallback([](const RecordedRequest&) { return Branded(200); });
}

// A lock the creation took is registered with the session; the session's
// lock-refresh pass renews it once fewer than 30 s are left.
TEST_F(EntryWireTest, CreatedLockIsRenewedByTheSession) {
  server.Reply(FolderRow(3));
  CComPtr<IDispatch> parent = LoadEntryByPath(connection, L"\\A");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  hv::SetManualClock(1000, (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:r>").Header("X-HV-ID", "44"));
  CComPtr<IHVFolder> folder;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&folder));
  ASSERT_EQ(S_OK, folder->Create(CComBSTR(L"Kept"), parent, VARIANT_FALSE));
  std::vector<HeldLock> held;
  session->GetHeldLocks(held);
  ASSERT_EQ(1u, held.size());
  EXPECT_EQ(L"<opaquelocktoken:r>", held[0].token);

  server.SetFallback([](const RecordedRequest&) { return Branded(200).Header("Lock-Token", "<opaquelocktoken:r>"); });
  size_t before = server.RequestCount();
  hv::AdvanceManualClock(100 * 1000);
  // The session's own refresh thread may take the pass that is due; this
  // pass then finds the lock renewed already.
  LockRefreshPass();
  hv::UseRealClock();
  bool renewed = false;
  for (int tries = 0; tries < 200 && !renewed; ++tries) {
    auto all = server.Requests();
    for (size_t i = before; i < all.size(); ++i)
      renewed = renewed || (all[i].verb == "LOCK" && all[i].Header("Lock-Token") == "<opaquelocktoken:r>" &&
                            all[i].Header("Timeout") == "second-120" && all[i].target == "/hv/A/Kept");
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(renewed);

  // Released, the lock leaves the session's list.
  ASSERT_EQ(S_OK, folder->UnlockObject());
  held.clear();
  session->GetHeldLocks(held);
  EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace repoclient::testing
