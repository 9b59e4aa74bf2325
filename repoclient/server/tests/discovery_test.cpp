/*
 * Covers how lists of servers and repositories come about. Servers are found as service points in
 * a directory, whose binding text gives the HTTP port; repositories come from asking a server over
 * HTTP, from the user's profile, or from both together. A list is created empty and has to be
 * filled by Init before it is read. Repository names are merged without regard to case and come
 * out sorted. The directory, the servers and the profile are all scripted, so every source of a
 * list is known to the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hvtesting/scripted_server.h"
#include "wire/error_codes.h"
#include "server/database_collection.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::Response;
using hv::test::ScriptedServer;

// Reads the list through its public interface in its own order, so the callers' comparisons cover
// sorting as well. Items count from 1, not 0.
std::vector<std::wstring> Names(IDispatch* list) {
  CComQIPtr<IHVCollection> collection(list);
  LONG count = 0;
  EXPECT_EQ(collection->get_Count(&count), S_OK);
  std::vector<std::wstring> names;
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    EXPECT_EQ(collection->get_Item(i, &item), S_OK);
    CComQIPtr<IHVDatabase> database(item.pdispVal);
    CComBSTR name;
    EXPECT_EQ(database->get_Name(&name), S_OK);
    names.emplace_back(name.m_str);
  }
  return names;
}

// The index counts from 1 as in the collection. The name is the one stored in the server object,
// without the port.
std::wstring ServerOf(IDispatch* list, LONG index) {
  CComQIPtr<IHVCollection> collection(list);
  CComVariant item;
  collection->get_Item(index, &item);
  CComQIPtr<IHVDatabase> database(item.pdispVal);
  CComPtr<IDispatch> server;
  database->get_Server(&server);
  return CHVServer::FromDispatch(server)->StoredName();
}

Response Listing(const std::vector<std::string>& names) {
  return XmlReply("col", RepositoryList(names));
}

// The key is matched whole and in any case: in "HTTPS=443,HTTP=80," the first item is passed over
// and 80 is found. A number of 16 digits is refused and not cut short, and an item without digits
// counts as not found.
TEST(Binding, HttpPortOfAServicePoint) {
  struct Case {
    const wchar_t* binding;
    bool found;
    LONG port;
  } cases[] = {
      {L"HTTP=8080,", true, 8080},
      {L"http=8080,", true, 8080},
      {L"HTTPS=443,HTTP=80,", true, 80},
      {L"HTTP=8080", true, 8080},  // the last item needs no comma after it
      {L"HTTPS=443,HTTP=81", true, 81},
      {L"HTTP=1234567890123456,", false, 0},
      {L"HTTP=,", false, 0},
      {L"", false, 0},
      {L"FTP=21,", false, 0},
  };
  for (const Case& c : cases) {
    LONG port = 0;
    EXPECT_EQ(ParseHttpBindingPort(c.binding, &port), c.found) << c.binding;
    // The port is compared only when one was found, so the test sets no rule for its value after a
    // failure.
    if (c.found) {
      EXPECT_EQ(port, c.port) << c.binding;
    }
  }
}

class Lists : public ServerRoomTest {};

TEST_F(Lists, ServersOfTheDirectory) {
  auto directory = std::make_shared<ScriptedDirectory>();
  // A row with a port makes one server, a row without makes three. alpha with 8080 gives 1, beta
  // gives 3, BETA adds none, the second alpha gives 3, and gamma is dropped for its class name: 7
  // in total.
  directory->rows = {
      ServicePoint(L"alpha", L"HTTP=8080,"),
      ServicePoint(L"beta", L""),
      ServicePoint(L"BETA", L""),                     // same key in other case: nothing new
      ServicePoint(L"alpha", L""),                    // alpha:0 differs from alpha:8080
      ServicePoint(L"gamma", L"", L"halvornserver"),  // class name case counts
  };
  // A row whose own status is a failure is passed over, though its binding is well formed, and
  // Init still succeeds.
  DirectoryServicePoint failed = ServicePoint(L"delta", L"HTTP=1,");
  failed.status = E_ACCESSDENIED;
  directory->rows.push_back(failed);
  // Must be in place before Init, which searches the directory.
  DirectoryScope scope(directory);
  CComPtr<IDispatch> list = CHVServerCollection::CreateEmpty();
  ASSERT_EQ(CHVServerCollection::FromDispatch(list)->Init(), S_OK);
  EXPECT_EQ(directory->searchedKeyword, kServicePointKeyword);
  CComQIPtr<IHVCollection> servers(list);
  LONG count = 0;
  ASSERT_EQ(servers->get_Count(&count), S_OK);
  ASSERT_EQ(count, 7);
  std::vector<std::pair<std::wstring, LONG>> seen;
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    ASSERT_EQ(servers->get_Item(i, &item), S_OK);
    CHVServer* server = CHVServer::FromDispatch(item.pdispVal);
    seen.emplace_back(server->StoredName(), server->GetPortState().listeningPort);
  }
  // The servers keep the order of the directory's rows and are not sorted; alpha's three come
  // after beta's.
  std::vector<std::pair<std::wstring, LONG>> expected = {{L"alpha", 8080}, {L"beta", 80},  {L"beta", 5050},
                                                         {L"beta", 80},    {L"alpha", 80}, {L"alpha", 5050},
                                                         {L"alpha", 80}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Lists, WithoutAGlobalCatalogTheLocalComputerStands) {
  CComPtr<IDispatch> list = CHVServerCollection::CreateEmpty();
  ASSERT_EQ(CHVServerCollection::FromDispatch(list)->Init(), S_OK);
  CComQIPtr<IHVCollection> servers(list);
  LONG count = 0;
  servers->get_Count(&count);
  // No directory is set up at this point. The local computer has no known port and so appears
  // three times, like a row without a binding.
  EXPECT_EQ(count, 3);
  auto directory = std::make_shared<ScriptedDirectory>();
  directory->result = E_ACCESSDENIED;
  DirectoryScope scope(directory);
  CComPtr<IDispatch> refused = CHVServerCollection::CreateEmpty();
  // A directory that exists but refuses the search is different from none: its error becomes the
  // result of Init and the local computer doesn't step in.
  EXPECT_EQ(CHVServerCollection::FromDispatch(refused)->Init(), E_ACCESSDENIED);
}

TEST_F(Lists, RepositoriesOfOneServerSortedAndOnce) {
  ScriptedServer http;
  // beta and BETA are one repository, listed under the spelling that came first. Sorting ignores
  // case as well, and Alpha, sent second, comes out first.
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositories", Listing({"beta", "Alpha", "BETA", "gamma"})));
  CComBSTR name(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(name, http.port());
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(CHVServer::FromDispatch(server)), S_OK);
  EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  ASSERT_EQ(http.RequestCount(), 1u);
  EXPECT_EQ(http.Requests()[0].verb, "XREPORT");
}

TEST_F(Lists, AProbingServerSettlesOnThePortThatAnswered) {
  ScriptedServer http;
  // Nothing listens on the first port, so the listing can come only from the second.
  PointPortsAt(ScriptedServer::UnusedPort(), http.port());
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositories", Listing({"one"})));
  CComBSTR name(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatch(name, true);
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(CHVServer::FromDispatch(server)), S_OK);
  EXPECT_EQ(Names(list), std::vector<std::wstring>{L"one"});
  CHVServer::PortState state = CHVServer::FromDispatch(server)->GetPortState();
  // Init changes the server object it was given: the port that answered is now its listening port
  // and is marked as fixed.
  EXPECT_EQ(state.listeningPort, http.port());
  EXPECT_TRUE(state.portFixed);
}

TEST_F(Lists, AListingOfAnotherShapeIsABadResponse) {
  ScriptedServer http;
  // The reply arrives intact, but its root is "repository" where a listing has "col". It is
  // reported as an error and not taken for an empty list.
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositories", XmlReply("repository", "")));
  CComBSTR name(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(name, http.port());
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  EXPECT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(CHVServer::FromDispatch(server)), kHrBadResponse);
}

TEST_F(Lists, ProfileRepositoriesWithoutDiscovery) {
  // With this option at 0 the list holds the profile's repositories and nothing else.
  SetUserString(kOptionsKey, L"Thunk", L"0");
  // The value's name is the repository, its data the host with an optional port; the port is split
  // off, and the server is stored as zhost.
  SetUserString(kIpDatabaseKey, L"Zulu", L"zhost:8080");
  // A value whose name does not fit is passed over; the others are read.
  SetUserString(kIpDatabaseKey, std::wstring(71, L'n'), L"nhost");
  SetUserString(kIpDatabaseKey, L"alpha", L"ahost");
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(), S_OK);
  EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"Zulu"}));
  // Item 2 is Zulu, although it was written first, because the list is sorted.
  EXPECT_EQ(ServerOf(list, 2), L"zhost");
}

TEST_F(Lists, DiscoveryKeepsWhatAnsweredInTimeAndJoinsEveryProbe) {
  // Three kinds of server: one answers at once, one after 300 milliseconds, and one starts a reply
  // and then falls silent. Init has to wait long enough for the second without hanging on the
  // third.
  ScriptedServer answering, late, stalling;
  answering.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositories", Listing({"Shared", "north"})));
  late.SetFallback([](const hv::test::RecordedRequest&) {
    return Listing({"south", "shared"}).Delay(std::chrono::milliseconds(300));
  });
  stalling.SetFallback([](const hv::test::RecordedRequest&) { return Response::Status(200).Silence(); });
  SetUserString(kIpDatabaseKey, L"SHARED", L"profilehost");
  auto directory = std::make_shared<ScriptedDirectory>();
  auto binding = [](uint16_t port) { return L"HTTP=" + std::to_wstring(port) + L","; };
  // All rows name the same host and differ by port, so each makes a server of its own. The unused
  // port adds nothing and must not spoil the rest.
  directory->rows = {ServicePoint(L"127.0.0.1", binding(answering.port())),
                     ServicePoint(L"127.0.0.1", binding(ScriptedServer::UnusedPort())),
                     ServicePoint(L"127.0.0.1", binding(stalling.port())),
                     ServicePoint(L"127.0.0.1", binding(late.port()))};
  DirectoryScope scope(directory);
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(), S_OK);
  // No probe may still be running once Init has returned, not even the one to the silent server.
  // The scripted servers are locals and go away with the test.
  EXPECT_EQ(ActiveProbeCount(), 0);
  // Shared and shared from the two servers fall together with the profile's SHARED. The profile's
  // entry wins, with its spelling and, as the next line shows, its host. The presence of south
  // proves that the late answer was still taken.
  EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"north", L"SHARED", L"south"}));
  EXPECT_EQ(ServerOf(list, 2), L"profilehost");
}

}  // namespace
}  // namespace repoclient::testing
