// The scripted HTTP server for the suites that check the bytes on the
// wire: a logged-in session (the user's SID "S-1-5-21-1-2-3-1001"), a
// connection object on it, and reply builders.  The entry suites use it as
// it stands; the suites of the rooms above the entries derive their
// fixtures from it.
#pragma once

#include <gtest/gtest.h>

#include "entries/document.h"
#include "entries/folder.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_server.h"
#include "protocol/hv_session.h"
#include "wire/property_dictionary.h"
#include "wire/lst_writer.h"

namespace repoclient::testing {

using hv::test::RecordedRequest;
using hv::test::Response;

inline constexpr const char* kServer = "Halvorn/8.0.1";

inline Response Branded(int status) { return Response::Status(status).Header("Server", kServer); }

inline Response LoginReply() {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
      "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response><D:propstat><D:prop>"
      "<D:href>http://127.0.0.1/hv/Repo/</D:href><HV:cursid>S-1-5-21-1-2-3-1001</HV:cursid>"
      "<HV:sesstimeout>600</HV:sesstimeout><HV:sessid>42</HV:sessid>"
      "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  return Branded(207).Header("Set-Cookie", "sesstoken=tok-1; path=/").Header("Content-Type", "application/xml").Body(body);
}

// A 32-bit integer value of the property `id`.
inline PropVal IntValue(ULONG id, LONG v) {
  PropVal p(id, USHORT{3});
  p.value.vt = VT_I4;
  p.value.lVal = v;
  return p;
}

// An entry-listing reply of the one row `row`.
inline Response ListingReply(const PropVal& row) {
  PropVal listing(ULONG{100608}, USHORT{1});
  listing.AddChild(row);
  return Branded(200)
      .Header("Content-Type", "application/vnd.halvorn.lst")
      .Body(wireformat::BuildEntryListing(listing));
}

// One entry-listing reply with the row of an entry of `type` and `id`.
inline Response EntryRow(LONG id, LONG entryType) {
  PropVal row(ULONG{100507}, USHORT{0});
  row.AddChild(IntValue(100377, entryType));
  row.AddChild(IntValue(100365, id));
  return ListingReply(row);
}

inline Response FolderRow(LONG id) { return EntryRow(id, 0); }

inline Response XmlReply(const std::string& body) {
  return Branded(200).Header("Content-Type", "application/xml").Body(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body);
}

// A session logged in to the scripted server as "alice" under the name
// `application`, the library connection `hub` on it (whose Database is
// `database`) and the connection object `connection` on `hub`.
template <class Repository = hv::test::Database>
class LoggedInWireTest : public ::testing::Test {
 protected:
  explicit LoggedInWireTest(const wchar_t* application = L"entries-test") : application_(application) {}

  void SetUp() override {
    InitializePropertyMap();
    session = HVSession::Create();
    session->SetServerName(L"127.0.0.1");
    session->SetPort(server.port());
    session->SetRepositoryName(L"Repo");
    session->SetUserName(L"alice");
    session->SetPassword(L"pw");
    session->Initialize(application_, nullptr);
    server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
    session->Login();
    hub.database = database.AsDispatch();
    hub.SetSession(session);
    ASSERT_EQ(S_OK, connection.put_Connection(hub.AsDispatch()));
  }
  void TearDown() override {
    connection.SetSession(nullptr);
    hub.SetSession(nullptr);
    session->Release();
  }
  // The last request; it stays valid until the next call.
  const RecordedRequest& Last() {
    requests = server.Requests();
    return requests.back();
  }

  hv::test::ScriptedServer server;
  IHVSession* session = nullptr;
  Repository database;
  hv::test::LibraryConnection hub;
  hv::test::LibraryConnection connection;
  std::vector<RecordedRequest> requests;

 private:
  const wchar_t* application_;
};

using EntryWireTest = LoggedInWireTest<>;

}  // namespace repoclient::testing
