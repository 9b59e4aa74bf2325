// The persistent-lock, version-control and link-type requests as they
// leave the client, against the scripted HTTP server.
#include <gtest/gtest.h>

#include "entries/link_type.h"
#include "wire_test_support.h"

namespace repoclient::testing {
namespace {

// Drives the lock, version-control and link-type objects through their COM interfaces and checks
// the requests they send. A test queues the replies first, in the order the client will use them,
// then makes the call and inspects what the server recorded. The fixture's `requests` vector is
// shared by these checks: both Last() and a fresh assignment from server.Requests() replace its
// contents. A reference to a recorded request must therefore not be used after the next such
// refill.
constexpr const char* kNs = " xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"";

using VersionWireTest = EntryWireTest;

TEST_F(VersionWireTest, PersistentLockIsPlacedThenCommentedWithItsToken) {
  server.Reply(EntryRow(3, -2));
  CComQIPtr<IHVDocument> doc(LoadEntryByPath(connection, L"\\Doc"));
  ASSERT_TRUE(doc);
  // An empty plock element stands for a document without a lock, so the later Update has to place
  // one. The 3 in the expected target is the id given to EntryRow.
  server.Reply(XmlReply(std::string("<HV:plock") + kNs + "/>"));
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, doc->get_PLockData(&object));
  EXPECT_EQ("XREPORT", Last().verb);
  EXPECT_EQ("/hv/%2bHV/plock/3", Last().target);
  CComQIPtr<IHVPLockData> plock(object);

  // One Update uses two replies: the LOCK answer, whose header brings the token, and then the
  // plock document. With both requests recorded, the LOCK is the next to last, hence size() - 2
  // below.
  server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:p-1>"));
  server.Reply(XmlReply(std::string("<HV:plock") + kNs +
                        "><HV:locktoken>p-1</HV:locktoken><HV:sid>S-1-5-21-1-2-3-1001</HV:sid>"
                        "<HV:comment>a &amp; b</HV:comment></HV:plock>"));
  ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR(L"a & b")));
  ASSERT_EQ(S_OK, plock->Update());
  requests = server.Requests();
  const RecordedRequest& place = requests[requests.size() - 2];
  EXPECT_EQ("LOCK", place.verb);
  // The LOCK goes to the document's path, while the lock data was read through its id.
  EXPECT_EQ("/hv/Doc", place.target);
  EXPECT_EQ("infinite", place.Header("Timeout"));
  EXPECT_EQ("0", place.Header("Depth"));
  // No token exists before the first LOCK. The later comment change must carry the one received
  // here.
  EXPECT_FALSE(place.Header("Lock-Token").has_value());
  EXPECT_NE(std::string::npos,
            place.body.find("<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
                            "<HV:comment>a &amp; b</HV:comment></D:lockinfo>"))
      << place.body;
  VARIANT_BOOL mine = VARIANT_FALSE;
  ASSERT_EQ(S_OK, plock->get_IsOwnedByMe(&mine));
  EXPECT_EQ(VARIANT_TRUE, mine);  // the login's SID

  server.Reply(Branded(200));
  server.Reply(XmlReply(std::string("<HV:plock") + kNs + "><HV:locktoken>p-1</HV:locktoken></HV:plock>"));
  ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR(L"c")));
  ASSERT_EQ(S_OK, plock->Update());
  requests = server.Requests();
  const RecordedRequest& comment = requests[requests.size() - 2];
  EXPECT_EQ("LOCK", comment.verb);
  EXPECT_EQ("<opaquelocktoken:p-1>", comment.Header("Lock-Token"));
  EXPECT_EQ("infinite", comment.Header("Timeout"));
  // Changing the comment of a held lock must not send lockinfo again, which would ask for a new
  // lock.
  EXPECT_EQ(std::string::npos, comment.body.find("lockinfo"));
  EXPECT_NE(std::string::npos, comment.body.find(">c</HV:comment>"));

  // Nothing changed since: nothing is sent.
  size_t before = server.RequestCount();
  ASSERT_EQ(S_OK, plock->Update());
  EXPECT_EQ(before, server.RequestCount());
  // No replies are queued from here on, so the fallback answers whatever the objects may still
  // send while they are released.
  server.SetFallback([](const RecordedRequest&) { return Branded(200); });
}

TEST_F(VersionWireTest, CheckInIsOneBodilessVerbThenTheStateRead) {
  server.Reply(EntryRow(8, -2));
  CComQIPtr<IHVDocument> doc(LoadEntryByPath(connection, L"\\Doc"));
  const std::string state = std::string("<D:multistatus") + kNs +
                            "><D:response><D:href>/hv/%2bHV/entry/8</D:href><D:propstat><D:prop>"
                            "<D:checked-in><D:href>/hv/%2bHV/version/8/1</D:href></D:checked-in>"
                            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
  // Builds a new reply at each call, because the same state is served to the first read and to
  // each read-back.
  auto multistatus = [&] { return Branded(207).Header("Content-Type", "application/xml").Body(state); };
  server.Reply(multistatus());
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, doc->get_VersionControlInfo(&object));
  const RecordedRequest& read = Last();
  EXPECT_EQ("PROPFIND", read.verb);
  EXPECT_EQ("/hv/%2bHV/entry/8", read.target);
  EXPECT_EQ("0", read.Header("Depth"));
  EXPECT_NE(std::string::npos,
            read.body.find("<D:prop><HV:checked-out-by/><D:checked-out/><D:checked-in/></D:prop>"))
      << read.body;

  // Pairs each method with its verb and says whether a state read follows. PutUnderVersionControl
  // is the one case without a read.
  struct Case {
    HRESULT (STDMETHODCALLTYPE IHVVersionControlInfo::*change)();
    const char* verb;
    bool readBack;
  } cases[] = {{&IHVVersionControlInfo::CheckIn, "CHECKIN", true},
               {&IHVVersionControlInfo::CheckOut, "CHECKOUT", true},
               {&IHVVersionControlInfo::UndoCheckOut, "UNCHECKOUT", true},
               {&IHVVersionControlInfo::PutUnderVersionControl, "VERSION-CONTROL", false}};
  CComQIPtr<IHVVersionControlInfo> control(object);
  for (const Case& c : cases) {
    // The count before the call is also the index of the case's first request: with 3 recorded,
    // CHECKIN is requests[3] and its PROPFIND requests[4], 5 in all.
    size_t before = server.RequestCount();
    server.Reply(Branded(200));
    if (c.readBack) server.Reply(multistatus());
    ASSERT_EQ(S_OK, (control->*c.change)()) << c.verb;
    requests = server.Requests();
    // Must stop the test on a mismatch, since the checks below index into `requests`.
    ASSERT_EQ(before + (c.readBack ? 2 : 1), requests.size()) << c.verb;
    EXPECT_EQ(c.verb, requests[before].verb);
    EXPECT_EQ("/hv/%2bHV/entry/8", requests[before].target);
    EXPECT_TRUE(requests[before].body.empty()) << c.verb;
    if (c.readBack) {
      EXPECT_EQ("PROPFIND", requests[before + 1].verb);
    }
  }
}

TEST_F(VersionWireTest, LinkTypeIsCreatedWithoutOverwriteThenChangedById) {
  server.Reply(XmlReply(std::string("<HV:linktype") + kNs + "><HV:id>7</HV:id></HV:linktype>"));
  CComPtr<IHVLinkType> type;
  ASSERT_EQ(S_OK, CHVLinkType::CreateInstance(&type));
  ASSERT_EQ(S_OK, type->put_Description(CComBSTR(L"why")));
  // The null target name is sent as an empty targetlabel element, not left out.
  ASSERT_EQ(S_OK, type->Create(hub.AsDispatch(), CComBSTR(L"cites"), nullptr));
  const RecordedRequest& create = Last();
  EXPECT_EQ("PUT", create.verb);
  EXPECT_EQ("/hv/%2bHV/linktype", create.target);
  EXPECT_EQ("F", create.Header("Overwrite"));
  EXPECT_NE(std::string::npos,
            create.body.find("<HV:descrip>why</HV:descrip><HV:sourcelabel>cites</HV:sourcelabel><HV:targetlabel/>"))
      << create.body;
  LONG id = 0;
  type->get_ID(&id);
  EXPECT_EQ(7, id);
  // The object already has its id, so a second Create is refused; no reply is queued for it.
  EXPECT_EQ(kHrAlreadyExists, type->Create(hub.AsDispatch(), CComBSTR(L"x"), CComBSTR(L"y")));

  server.Reply(XmlReply(std::string("<HV:linktype") + kNs + "><HV:id>7</HV:id></HV:linktype>"));
  ASSERT_EQ(S_OK, type->put_TargetName(CComBSTR(L"cited by")));
  ASSERT_EQ(S_OK, type->Update());
  // The id 7 taken from the create reply now selects the link type in the query. Only the first
  // PUT carries Overwrite, and the unchanged source label stays out of this body.
  const RecordedRequest& change = Last();
  EXPECT_EQ("/hv/%2bHV/linktype?id=7", change.target);
  EXPECT_FALSE(change.Header("Overwrite").has_value());
  EXPECT_EQ(std::string::npos, change.body.find("sourcelabel"));

  server.Reply(Branded(200));
  ASSERT_EQ(S_OK, type->Delete());
  EXPECT_EQ("DELETE", Last().verb);
  EXPECT_EQ("/hv/%2bHV/linktype?id=7", Last().target);
  // A successful Delete clears the object's identity, so both reading the id and deleting again
  // fail.
  EXPECT_EQ(kHrNotIdentified, type->get_ID(&id));
  EXPECT_EQ(kHrNotIdentified, type->Delete());
}

}  // namespace
}  // namespace repoclient::testing
