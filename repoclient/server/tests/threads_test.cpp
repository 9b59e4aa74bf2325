// Objects registered "Both" used from several threads at once: the
// repository's lazily filled fields and the connection it hands out, the
// server's settings.  CI also runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hvtesting/scripted_server.h"
#include "hvtesting/scripted_session.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

class SharedObjects : public ServerRoomTest {};

TEST_F(SharedObjects, ARepositoryAndItsConnectionFromManyThreads) {
  hv::test::ScriptedServer http;
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/serverinfo", XmlReply("server", "<HV:version>8.2</HV:version>")));
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComBSTR name(L"Repo"), host(L"127.0.0.1"), path(L"D:\\repo");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(host, http.port());
  CComQIPtr<IHVDatabase> database(
      CHVDatabase::CreateForDispatch(name, host, server, path, VARIANT_FALSE, nullptr));
  CComPtr<IHVConnection> connection;
  ASSERT_EQ(CHVConnection::CreateInstance(&connection), S_OK);
  CHVConnection::FromDispatch(CComQIPtr<IDispatch>(connection))->SetSession(session);
  ASSERT_EQ(database->put_Connection(CComQIPtr<IDispatch>(connection)), S_OK);

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        CComPtr<IDispatch> current, made;
        CComBSTR text, version;
        if (FAILED(database->get_CurrentConnection(&current))) ++failures;
        if (FAILED(database->get_Path(&text))) ++failures;
        if (FAILED(CComQIPtr<IHVConnection>(current)->get_Database(&made))) ++failures;
        if (FAILED(CComQIPtr<IHVServer>(server)->get_Version(&version))) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The server read its settings once, whichever thread asked first.
  EXPECT_EQ(http.RequestCount(), 1u);
  database.Release();
  connection.Release();
  session->Release();
}

}  // namespace
}  // namespace repoclient::testing
