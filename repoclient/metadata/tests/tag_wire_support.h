// The scripted HTTP server, a session logged in to it and a connection
// object on that session, for the tests of the requests the tag and field
// data classes send; and the reply builders they share.
#pragma once

#include <gtest/gtest.h>

#include "entries/folder.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_server.h"
#include "metadata/tag.h"
#include "protocol/hv_session.h"
#include "protocol/property_dictionary.h"
#include "wireformat/lst_writer.h"

namespace repoclient::testing {

using hv::test::RecordedRequest;
using hv::test::Response;

inline constexpr const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
inline constexpr const char* kNamespaces = "xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

inline Response Branded(int status) { return Response::Status(status).Header("Server", "Halvorn/8.0.1"); }

inline Response Xml(const std::string& element) {
  std::string body = std::string(kXmlHead) + element;
  size_t space = body.find_first_of(" />", std::string(kXmlHead).size() + 1);
  body.insert(space, std::string(" ") + kNamespaces);
  return Branded(200).Header("Content-Type", "application/xml").Body(body);
}

inline Response LoginReply() {
  std::string body = std::string(kXmlHead) + "<D:multistatus " + kNamespaces +
                     "><D:response><D:propstat><D:prop><D:href>http://127.0.0.1/hv/Repo/</D:href>"
                     "<HV:cursid>S-1-5-21-1-2-3-1001</HV:cursid><HV:sesstimeout>600</HV:sesstimeout>"
                     "<HV:sessid>42</HV:sessid></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
                     "</D:response></D:multistatus>";
  return Branded(207).Header("Set-Cookie", "sesstoken=tok-1; path=/").Header("Content-Type", "application/xml").Body(body);
}

inline std::string TagXml(LONG id, const char* name, bool secure = false) {
  return "<HV:tag HV:id=\"" + std::to_string(id) + "\" HV:name=\"" + name + "\"><HV:descrip>about " + name +
         "</HV:descrip><HV:secure>" + (secure ? "1" : "0") + "</HV:secure></HV:tag>";
}

inline Response FolderRow(LONG id) {
  PropVal listing(ULONG{100608}, USHORT{1});
  PropVal row(ULONG{100507}, USHORT{0});
  PropVal type(ULONG{100377}, USHORT{3});
  type.value.vt = VT_I4;
  type.value.lVal = 0;
  PropVal idValue(ULONG{100365}, USHORT{3});
  idValue.value.vt = VT_I4;
  idValue.value.lVal = id;
  row.AddChild(type);
  row.AddChild(idValue);
  listing.AddChild(row);
  return Branded(200).Header("Content-Type", "application/vnd.halvorn.lst").Body(wireformat::BuildEntryListing(listing));
}

template <class Repository = hv::test::Database>
class WireFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializePropertyMap();
    InstallTagFactories();
    session = HVSession::Create();
    session->SetServerName(L"127.0.0.1");
    session->SetPort(server.port());
    session->SetRepositoryName(L"Repo");
    session->SetUserName(L"alice");
    session->SetPassword(L"pw");
    session->Initialize(L"tags-test", nullptr);
    server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
    session->Login();
    hub.database = database.AsDispatch();
    hub.SetSession(session);
    ASSERT_EQ(S_OK, connection.put_Connection(hub.AsDispatch()));
    server.SetFallback([](const RecordedRequest&) { return Branded(200); });
  }
  void TearDown() override {
    connection.SetSession(nullptr);
    hub.SetSession(nullptr);
    session->Release();
  }
  // The requests since the last call.
  std::vector<RecordedRequest> Sent() {
    std::vector<RecordedRequest> all = server.Requests();
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  hv::test::ScriptedServer server;
  IHVSession* session = nullptr;
  Repository database;
  hv::test::LibraryConnection hub;
  hv::test::LibraryConnection connection;
  CComQIPtr<IHVFolder> folder;
  size_t seen = 1;  // the login
};

}  // namespace repoclient::testing
