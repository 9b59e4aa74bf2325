// The content requests as they leave the client: verb, target, headers and
// body bytes against the scripted HTTP server, through a logged-in session.
#include <gtest/gtest.h>

#include <cstring>

#include "../../entries/tests/wire_test_support.h"
#include "content/content_ids.h"
#include "content/document_pages.h"
#include "entries/entry_impl.h"

namespace repoclient::content::testing {
namespace {

using hv::test::RecordedRequest;
using hv::test::Response;
using repoclient::testing::Branded;
using repoclient::testing::IntValue;
using repoclient::testing::ListingReply;
using repoclient::testing::LoggedInWireTest;

PropVal Str(ULONG id, const wchar_t* text) {
  PropVal p(id, USHORT{8});
  p.SetString(text);
  return p;
}

// The one number sets both the declared page count and the pages listed, so the two always agree:
// DocInfo(6) lists p1 to p6, numbered 1 to 6, each with an empty image part and text part.
Response DocInfo(int count) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><HV:doc-info xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
      "<HV:page-count>" + std::to_string(count) + "</HV:page-count><HV:page-info>";
  for (int n = 1; n <= count; ++n)
    body += "<HV:page><HV:pageid>p" + std::to_string(n) + "</HV:pageid><HV:pagenum>" + std::to_string(n) +
            "</HV:pagenum><HV:imgpart/><HV:txtpart/></HV:page>";
  body += "</HV:page-info></HV:doc-info>";
  return Branded(200).Header("Content-Type", "application/xml").Body(body);
}

class ContentWireTest : public LoggedInWireTest<> {
 protected:
  ContentWireTest() : LoggedInWireTest(L"content-test") {}
  // Each reply is queued before the call that uses it up: the entry row for the load, then the
  // lock reply for LockObject. The token given here is the one the If headers in the tests must
  // carry, and entry id 7 and path \Doc come back in their targets. A failed login stops the setup
  // before the connection is used.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoggedInWireTest::SetUp());
    server.Reply(repoclient::testing::EntryRow(7, ENTRY_TYPE_DOCUMENT));
    document = CComQIPtr<IHVDocument>(LoadEntryByPath(connection, L"\\Doc"));
    server.Reply(Branded(200).Header("Lock-Token", "<opaquelocktoken:d>"));
    ASSERT_EQ(S_OK, document->LockObject(LOCK_TYPE_WRITE));
  }
  // Requests sent while the fixture is taken down have no queued reply, so the fallback answers
  // them with a plain 200. The document is released before the base class tears down the session
  // it was loaded through.
  void TearDown() override {
    server.SetFallback([](const RecordedRequest&) { return Branded(200); });
    document.Release();
    LoggedInWireTest::TearDown();
  }

  CComQIPtr<IHVDocument> document;
};

TEST_F(ContentWireTest, ElectronicFileReadAndUpload) {
  PropVal row(ULONG{100507}, USHORT{0});
  row.AddChild(Str(kIdColumnMimeType, L"text/plain"));
  row.AddChild(IntValue(kIdColumnElecSize, 0));
  row.AddChild(Str(kIdColumnExtension, L"txt"));
  server.Reply(ListingReply(row));
  CComPtr<IDispatch> fileDispatch;
  ASSERT_EQ(S_OK, document->get_ElectFile(&fileDispatch));
  RecordedRequest read = Last();
  EXPECT_EQ("XREPORT", read.verb);
  EXPECT_EQ("/hv/Doc", read.target);
  size_t mime = read.body.find("HV:column_mimetype"), size = read.body.find("HV:column_elecsize"),
         extension = read.body.find("HV:column_extension"), depth = read.body.find("<HV:depth>0</HV:depth>");
  // A column missing from the body gives npos, the largest value, and breaks the chain of
  // comparisons below. A missing depth would instead let the last comparison pass, so it is ruled
  // out first.
  ASSERT_NE(std::string::npos, depth);
  EXPECT_TRUE(mime < size && size < extension && extension < depth) << read.body;

  CComQIPtr<IHVElectFile> file(fileDispatch);
  CComPtr<IDispatch> w;
  ASSERT_EQ(S_OK, file->get_WriteStream(&w));
  CComQIPtr<IHVElectFileWriteStream> writer(w);
  server.Reply(Branded(200));
  // The size declared here becomes the Content-Length, so it has to match the five bytes of
  // "hello" written below.
  ASSERT_EQ(S_OK, writer->Open(5));
  CComVariant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 5);
  void* data = nullptr;
  SafeArrayAccessData(bytes.parray, &data);
  std::memcpy(data, "hello", 5);
  SafeArrayUnaccessData(bytes.parray);
  ASSERT_EQ(S_OK, writer->Write(bytes));
  ASSERT_EQ(S_OK, writer->Close());
  RecordedRequest put = Last();
  EXPECT_EQ("PUT", put.verb);
  EXPECT_EQ("/hv/Doc", put.target);
  EXPECT_EQ("5", put.Header("Content-Length").value_or(""));
  EXPECT_EQ("text/plain", put.Header("Content-Type").value_or(""));
  EXPECT_EQ("(<opaquelocktoken:d>)", put.Header("If").value_or(""));
  EXPECT_EQ("hello", put.body);

  server.Reply(Branded(200));
  ASSERT_EQ(S_OK, file->Delete());
  // Deleting is also a PUT to the document. The header and the empty body are what set it apart
  // from the upload above.
  RecordedRequest del = Last();
  EXPECT_EQ("PUT", del.verb);
  EXPECT_EQ("T", del.Header("X-HV-DeleteElec").value_or(""));
  EXPECT_EQ(0u, del.body_length);
}

TEST_F(ContentWireTest, PageInformationAndPageOperations) {
  server.Reply(DocInfo(10));
  CComPtr<IDispatch> pagesDispatch;
  ASSERT_EQ(S_OK, document->get_Pages(&pagesDispatch));
  RecordedRequest info = Last();
  EXPECT_EQ("XREPORT", info.verb);
  EXPECT_EQ("/hv/%2bHV/entry/7", info.path);
  EXPECT_EQ("pageinfo", info.Query("op").value_or(""));
  EXPECT_EQ("1", info.Query("l").value_or(""));
  EXPECT_EQ("1-100", info.Query("pg").value_or(""));
  CComQIPtr<IHVDocumentPages> pages(pagesDispatch);
  LONG count = 0;
  ASSERT_EQ(S_OK, pages->get_Count(&count));
  EXPECT_EQ(10, count);

  // Pages appear in the query in the order they were marked, with neighbouring numbers joined: 7,
  // 8, 9, 2 becomes "7-9,2", not "2,7-9".
  for (LONG n : {7, 8, 9, 2}) ASSERT_EQ(S_OK, pages->MarkPageByIndex(n));
  server.Reply(Branded(200));
  // This second reply serves the page information that is read again after the deletion. That is
  // why the XDELPAGE request is looked up as the last but one.
  server.Reply(DocInfo(6));
  ASSERT_EQ(S_OK, pages->DeleteMarkedPages());
  auto requests = server.Requests();
  const RecordedRequest& del = requests[requests.size() - 2];
  EXPECT_EQ("XDELPAGE", del.verb);
  EXPECT_EQ("/hv/Doc", del.path);
  EXPECT_EQ("7-9,2", del.Query("pg").value_or(""));
  EXPECT_EQ("</Doc>(<opaquelocktoken:d>)", del.Header("If").value_or("")) << del.Header("If").value_or("");
  EXPECT_FALSE(del.Header("Destination").has_value());

  for (LONG n : {3, 4}) pages->MarkPageByIndex(n);
  server.Reply(Branded(200));
  server.Reply(DocInfo(6));
  // With no target document, the pages move within their own document, so Destination names /Doc
  // again. The page list "3-4" also shows that the marks of the deletion are gone.
  ASSERT_EQ(S_OK, pages->MoveMarkedPages(1, nullptr));
  // `del` refers to an element of this vector, so checks on the deletion must stay above this
  // assignment.
  requests = server.Requests();
  const RecordedRequest& move = requests[requests.size() - 2];
  EXPECT_EQ("XMOVEPAGE", move.verb);
  EXPECT_EQ("3-4", move.Query("pg").value_or(""));
  EXPECT_EQ("/Doc?pg=1", move.Header("Destination").value_or(""));
  // The document's lock and the target's (the same one here), one after the other.
  EXPECT_EQ("</Doc>(<opaquelocktoken:d>)</Doc>(<opaquelocktoken:d>)", move.Header("If").value_or(""));

  // The new page gets its id from this reply header. Unlike deleting and moving, the insertion is
  // the last request sent: no page information is read after it, so no DocInfo reply is queued.
  server.Reply(Branded(200).Header("X-HV-PageID", "new-7"));
  CComPtr<IDispatch> added;
  ASSERT_EQ(S_OK, pages->CreateNewPage(7, &added));
  RecordedRequest insert = Last();
  EXPECT_EQ("POST", insert.verb);
  EXPECT_EQ("insertpg", insert.Query("op").value_or(""));
  EXPECT_EQ("7", insert.Query("pg").value_or(""));
  EXPECT_EQ(0u, insert.body_length);
  CComBSTR id;
  CComQIPtr<IHVPage>(added)->get_PageID(&id);
  EXPECT_STREQ(L"new-7", id);
}

}  // namespace
}  // namespace repoclient::content::testing
