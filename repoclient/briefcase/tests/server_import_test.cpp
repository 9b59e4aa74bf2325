// The server road of an import and the exporter's requests, against a
// scripted session: what goes out ("XHVBIMPORT" with the package as its
// body, "XHVBIMPQUERY", "XHVBEXECUTE" with the caller's choices, the polls,
// the cancel and the delete of the operation) and what the replies make.
#include <gtest/gtest.h>

#include "../../entries/tests/entry_test_support.h"
#include "briefcase/briefcase_exporter.h"
#include "briefcase/briefcase_importer.h"
#include "hvtesting/scoped_registry.h"
#include "wire/property_dictionary.h"

namespace repoclient::testing {
namespace {

using Answer = hv::test::ScriptedSession::Answer;

// Attributes and text children are built the same way here; the second name only shows in a
// scripted tree which of the two is meant.
PropVal Attr(ULONG id, const wchar_t* text) { return Text(id, text); }

// Attributes end up in the node's properties and children in its child list, which is why
// FindProperty and FindChild later search different places. Both vectors come in by value so that
// their nodes can be moved on.
PropVal Element(ULONG id, std::vector<PropVal> attributes, std::vector<PropVal> children) {
  PropVal e(id, kKindElement);
  for (PropVal& a : attributes) e.AddProperty(std::move(a));
  for (PropVal& c : children) e.AddChild(std::move(c));
  return e;
}

Answer TreeAnswer(PropVal root) {
  Answer a;
  a.tree = std::make_shared<PropVal>(std::move(root));
  return a;
}

// The reply to one poll of a running operation: a result code, 0 unless given, and the percentage
// done. The tests use 40 for "still running" and 100 for "done".
Answer Progress(LONG percent, LONG code = 0) {
  return TreeAnswer(Element(100719, {}, {I4(100722, code), I4(100721, percent)}));
}

// The id of the operation travels as a reply header, not in the reply's tree. The importer puts it
// into its later targets, so "op7" turns into "GET /%2bHV/op/op7".
Answer OperationStarted(const wchar_t* id) {
  Answer a;
  a.replyHeaders.push_back(Text(200069, id));
  return a;
}

// Packs the text as a one-dimensional byte array, which the returned variant owns and frees. An
// empty text gives an array of no elements, and that is how the tests tell the importer that the
// package has ended.
CComVariant Bytes(const std::string& bytes) {
  CComVariant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(v.parray);
  return v;
}

// EXPECT is used because ASSERT can only stand in a function that returns nothing. The type starts
// out zeroed, so a failed call does not hand back a stray value.
Briefcase_Request_Type TypeOf(IDispatch* request) {
  Briefcase_Request_Type type{};
  EXPECT_EQ(S_OK, CComQIPtr<IHVBriefcaseRequest>(request)->get_Type(&type));
  return type;
}

// The pointer leads into the parent's own child list, so it holds only as long as the parent does.
// Null means there is no such child.
const PropVal* ChildOf(const PropVal& parent, ULONG id) {
  size_t at = 0;
  return parent.FindChild(id, &at) ? &(*parent.children)[at] : nullptr;
}

std::wstring Line(const hv::test::ScriptedSession::Request& r) { return r.verb + L" " + r.target; }

// Anything but a text value gives an empty string, so a comparison with the expected text fails
// instead of reading the wrong union member.
std::wstring TextOf(const PropVal& p) {
  return p.value.vt == VT_BSTR && p.value.bstrVal != nullptr ? std::wstring(p.value.bstrVal) : std::wstring();
}

// A missing attribute gives "(none)", which keeps it apart from one that is there but empty.
// Numbers are converted to text, so a field id sent as the integer 11 compares equal to L"11".
std::wstring AttrText(const PropVal& element, ULONG id) {
  size_t at = 0;
  if (!element.FindProperty(id, &at)) return L"(none)";
  const VARIANT& v = (*element.properties)[at].value;
  CComVariant text;
  VariantChangeType(&text, &v, 0, VT_BSTR);
  return text.bstrVal == nullptr ? L"" : text.bstrVal;
}

class ServerImport : public EntryTest {
 protected:
  void SetUp() override { InitializePropertyMap(); }
  hv::test::ScopedRegistry registry;
};

// Plays the caller's part of the request loop by hand, from Start to FINISHED, then checks the
// order of what went out and the body of the execute request.
TEST_F(ServerImport, UploadsTheWholePackageMatchesAndFollowsTheOperation) {
  CComPtr<IDispatch> folder = Existing(L"\\Inbox", ENTRY_TYPE_FOLDER, 42);
  // The cast crosses from the folder's public interface to its implementation. The plain pointer
  // holds no reference; `folder` keeps the object alive while the importer is made from it.
  auto* impl = dynamic_cast<IHVObjectImpl*>(CComQIPtr<IHVFolder>(folder).p);
  ASSERT_NE(impl, nullptr);
  CComQIPtr<IHVBriefcaseImporter> importer(CHVBriefcaseImporter::CreateForDispatch(*impl, folder, nullptr));
  ASSERT_TRUE(importer);
  ASSERT_EQ(S_OK, importer->put_BriefcaseName(CComBSTR(L"Quarter")));

  const std::string package = "OTHER-FORMAT package body of some length";
  // Answers are handed out in the order the requests go out: upload, query, execute and two polls.
  // The cancel and the delete that follow have no scripted answer.
  session_->AddAnswer(OperationStarted(L"op7"));  // the upload
  // The query's reply lists two fields, 11 "Customer" and 12 "Amount", and one template, 5
  // "Invoice", which names its fields by those numbers only. The template carries an action of its
  // own, "CreateProp".
  session_->AddAnswer(TreeAnswer(Element(
      210077, {},
      {Element(100602, {}, {Element(100503, {Attr(10001, L"Customer"), I4(210079, 11)}, {Text(100330, L"S")}),
                            Element(100503, {Attr(10001, L"Amount"), I4(210079, 12)}, {Text(100330, L"I")})}),
       Element(210078, {},
               {Element(100504, {Attr(10001, L"Invoice"), I4(210079, 5)},
                        {Element(100602, {}, {Element(100503, {I4(210079, 11)}, {}),
                                              Element(100503, {I4(210079, 12)}, {})}),
                         Element(210081, {Attr(210082, L"CreateProp")}, {})})})})));
  session_->AddAnswer(Answer{});  // the execute
  session_->AddAnswer(Progress(40));
  session_->AddAnswer(Progress(100));

  CComPtr<IDispatch> request;
  ASSERT_EQ(S_OK, importer->Start(&request));
  // CComPtr expects to be empty when its address is taken for an out parameter; without the
  // release the earlier request would be overwritten and leaked. The same goes for each release
  // below.
  request.Release();
  ASSERT_EQ(S_OK, importer->FinishedSeek(&request));
  request.Release();
  // The position told between the two seeks is the package's size, here 40. It becomes the length
  // of the upload's body, checked further down.
  ASSERT_EQ(S_OK, importer->TellLocation(static_cast<LONGLONG>(package.size()), &request));
  request.Release();
  ASSERT_EQ(S_OK, importer->FinishedSeek(&request));
  request.Release();
  // The first write holds just the five header bytes, and the reply asks for more data. The other
  // 35 bytes follow in one piece.
  ASSERT_EQ(S_OK, importer->WriteData(Bytes(package.substr(0, 5)), &request));
  EXPECT_EQ(BRIEFCASE_REQUEST_DATA, TypeOf(request));
  request.Release();
  ASSERT_EQ(S_OK, importer->WriteData(Bytes(package.substr(5)), &request));
  request.Release();
  // The empty chunk closes the package. Only then can the match request appear, because its fields
  // and templates come from the query's reply.
  ASSERT_EQ(S_OK, importer->WriteData(Bytes(""), &request));
  ASSERT_EQ(BRIEFCASE_REQUEST_MATCH_TEMPLATES, TypeOf(request));
  CComPtr<IDispatch> fieldsObject;
  ASSERT_EQ(S_OK, CComQIPtr<IHVBriefcaseRequest>(request)->get_MatchFields(&fieldsObject));
  CComQIPtr<IHVCollection> fields(fieldsObject);
  LONG count = 0;
  fields->get_Count(&count);
  ASSERT_EQ(2, count);
  CComVariant second;
  // Items count from 1, so this is "Amount", field 12. The action is set on the field object
  // itself and still reaches the execute request after the match request has been released.
  fields->get_Item(2, &second);
  CComQIPtr<IHVBriefcaseTemplateField>(second.pdispVal)->put_Action(BRIEFCASE_PROPERTY_IGNORE_PROPERTY);
  request.Release();

  // The first poll says 40, so the caller is told to wait. In the next test the first poll says
  // 100 and the same call answers FINISHED at once.
  ASSERT_EQ(S_OK, importer->SetMatchTemplates(&request));
  EXPECT_EQ(BRIEFCASE_REQUEST_WAIT, TypeOf(request));
  LONG progress = 0;
  CComQIPtr<IHVBriefcaseRequest>(request)->get_ProcessingProgress(&progress);
  EXPECT_EQ(100, progress);
  request.Release();
  ASSERT_EQ(S_OK, importer->FinishedWait(&request));
  EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, TypeOf(request));
  request.Release();
  ASSERT_EQ(S_OK, importer->Dispose());
  EXPECT_EQ(S_OK, importer->Dispose());  // the second sends nothing

  std::vector<hv::test::ScriptedSession::Request> sent = session_->Requests();
  std::vector<std::wstring> lines;
  for (const auto& r : sent) lines.push_back(Line(r));
  // The plus sign of "/+HV" is escaped in the targets, while the folder's path inside the execute
  // body keeps it plain.
  EXPECT_EQ((std::vector<std::wstring>{L"XHVBIMPORT /%2bHV/briefcase", L"XHVBIMPQUERY /%2bHV/briefcase",
                                       L"XHVBEXECUTE /%2bHV/briefcase", L"GET /%2bHV/op/op7", L"GET /%2bHV/op/op7",
                                       L"POST /%2bHV/cancelop/op7", L"DELETE /%2bHV/op/op7"}),
            lines);
  // Stops the test here if the count is off, since the lines below index into the list.
  ASSERT_EQ(7u, sent.size());
  EXPECT_EQ(package, sent[0].upload);
  EXPECT_EQ(package.size(), sent[0].bodyLength);
  ASSERT_TRUE(sent[2].body);
  const PropVal& body = *sent[2].body;
  EXPECT_EQ(210075u, body.id);
  EXPECT_EQ(L"/+HV/entry/42", TextOf(*ChildOf(body, 100729)));
  EXPECT_EQ(L"U", TextOf(*ChildOf(body, 100728)));
  const PropVal* fieldMap = ChildOf(body, 100736);
  const PropVal* templateMap = ChildOf(body, 100737);
  ASSERT_TRUE(fieldMap && templateMap && fieldMap->children && templateMap->children);
  ASSERT_EQ(2u, fieldMap->children->size());
  // Field 11 was left alone and goes out with the default "followpropset"; field 12 carries the
  // caller's choice.
  EXPECT_EQ(L"11", AttrText((*fieldMap->children)[0], 210079));
  EXPECT_EQ(L"followpropset", AttrText((*fieldMap->children)[0], 210082));
  EXPECT_EQ(L"ignoreprop", AttrText((*fieldMap->children)[1], 210082));
  ASSERT_EQ(1u, templateMap->children->size());
  // The action from the query's reply goes back in lower case, and the template's name is now
  // under a different property id than in that reply.
  EXPECT_EQ(L"createprop", AttrText((*templateMap->children)[0], 210082));
  EXPECT_EQ(L"Invoice", AttrText((*templateMap->children)[0], 100740));
}

// The refusal must happen before anything is sent and must leave the importer where it was, so
// that the caller can correct the choice and make the same call again.
TEST_F(ServerImport, ATemplateLeftToFollowIsRefusedAndNothingIsSent) {
  CComPtr<IDispatch> folder = Existing(L"\\Inbox", ENTRY_TYPE_FOLDER, 42);
  auto* impl = dynamic_cast<IHVObjectImpl*>(CComQIPtr<IHVFolder>(folder).p);
  CComQIPtr<IHVBriefcaseImporter> importer(CHVBriefcaseImporter::CreateForDispatch(*impl, folder, nullptr));
  session_->AddAnswer(OperationStarted(L"op8"));
  // This template comes without an action and the reply has no field list.
  session_->AddAnswer(TreeAnswer(Element(
      210077, {}, {Element(210078, {}, {Element(100504, {Attr(10001, L"Letters"), I4(210079, 3)}, {})})})));
  CComPtr<IDispatch> request;
  ASSERT_EQ(S_OK, importer->Start(&request));
  request.Release();
  importer->FinishedSeek(&request);
  request.Release();
  importer->TellLocation(6, &request);
  request.Release();
  importer->FinishedSeek(&request);
  request.Release();
  // The header check takes exactly five bytes.
  EXPECT_EQ(kHrBriefcaseInvalid, importer->WriteData(Bytes("ABCDEF"), &request));
  // The refused write has used up nothing: the importer still takes the five header bytes and then
  // the sixth, which adds up to the told size of 6.
  ASSERT_EQ(S_OK, importer->WriteData(Bytes("ABCDE"), &request));
  request.Release();
  ASSERT_EQ(S_OK, importer->WriteData(Bytes("F"), &request));
  request.Release();
  ASSERT_EQ(S_OK, importer->WriteData(Bytes(""), &request));
  ASSERT_EQ(BRIEFCASE_REQUEST_MATCH_TEMPLATES, TypeOf(request));
  CComPtr<IDispatch> templatesObject;
  CComQIPtr<IHVBriefcaseRequest>(request)->get_MatchTemplates(&templatesObject);
  // The variant keeps the template object alive beyond the request, so its action can be changed a
  // second time below.
  CComVariant first;
  CComQIPtr<IHVCollection>(templatesObject)->get_Item(1, &first);
  CComQIPtr<IHVBriefcaseTemplate>(first.pdispVal)->put_Action(BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE);
  request.Release();
  size_t before = session_->RequestCount();
  EXPECT_EQ(kHrInvalidTemplateMatch, importer->SetMatchTemplates(&request));
  EXPECT_EQ(before, session_->RequestCount());
  // Corrected, the same call goes on.
  CComQIPtr<IHVBriefcaseTemplate>(first.pdispVal)->put_Action(BRIEFCASE_PROPERTY_IGNORE_ENTRY);
  // The answers for the execute and its poll are added only now, as the refused call had none to
  // take.
  session_->AddAnswer(Answer{});
  session_->AddAnswer(Progress(100));
  ASSERT_EQ(S_OK, importer->SetMatchTemplates(&request));
  EXPECT_EQ(BRIEFCASE_REQUEST_FINISHED, TypeOf(request));
}

// Follows one export from the choice of entries to the delete of the operation, and shows when the
// settings can be changed.
TEST_F(ServerImport, TheExporterAsksForItsEntriesAndReadsThePackageBack) {
  CComPtr<IDispatch> folder = Existing(L"\\Inbox", ENTRY_TYPE_FOLDER, 42);
  CComPtr<IDispatch> document = Existing(L"\\Inbox\\Doc", ENTRY_TYPE_DOCUMENT, 7);
  auto* impl = dynamic_cast<IHVObjectImpl*>(CComQIPtr<IHVFolder>(folder).p);
  CComQIPtr<IHVBriefcaseExporter> exporter(CHVBriefcaseExporter::CreateForDispatch(*impl));
  ASSERT_TRUE(exporter);
  ASSERT_EQ(S_OK, exporter->AddFolder(folder));
  ASSERT_EQ(S_OK, exporter->AddEntry(document));
  // Adding an entry twice succeeds, but it is sent once: three adds give two children in the
  // request.
  ASSERT_EQ(S_OK, exporter->AddEntry(document));
  // The request states this setting the other way round: excluding images goes out as a property
  // with the value false.
  ASSERT_EQ(S_OK, exporter->put_ExcludeImages(VARIANT_TRUE));
  // A single reply carries both the operation's id, as a header, and the package, as its raw body.
  Answer started = OperationStarted(L"x1");
  started.rawBody = std::string("HVWIN-package-bytes");
  session_->AddAnswer(started);
  session_->AddAnswer(Progress(100));
  ASSERT_EQ(S_OK, exporter->Open());
  // The settings are locked while the package is open; after Close the same call succeeds.
  EXPECT_EQ(kHrBriefcaseBusy, exporter->put_ExcludeText(VARIANT_TRUE));
  CComVariant data;
  // The array is cut to what was there: 100 bytes are asked for and the package has 19.
  ASSERT_EQ(S_OK, exporter->ReadData(100, &data));
  EXPECT_EQ(19u, data.parray->rgsabound[0].cElements);
  ASSERT_EQ(S_OK, exporter->Close());
  EXPECT_EQ(S_OK, exporter->put_ExcludeText(VARIANT_TRUE));
  ASSERT_EQ(S_OK, exporter->Dispose());
  std::vector<hv::test::ScriptedSession::Request> sent = session_->Requests();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(L"XHVBEXPORT /%2bHV/briefcase", Line(sent[0]));
  EXPECT_EQ(L"GET /%2bHV/op/x1", Line(sent[1]));
  EXPECT_EQ(L"DELETE /%2bHV/op/x1", Line(sent[2]));
  ASSERT_TRUE(sent[0].body);
  const PropVal& body = *sent[0].body;
  // The test sets no version, so this is what the exporter asks for by default.
  EXPECT_EQ(L"8.0", TextOf(*ChildOf(body, 100742)));
  EXPECT_EQ(VARIANT_FALSE, ChildOf(body, 100236)->value.boolVal);
  const PropVal* entries = ChildOf(body, 210070);
  ASSERT_TRUE(entries && entries->children);
  // The entry once, before the folder; both taken with their subtrees.
  ASSERT_EQ(2u, entries->children->size());
  EXPECT_EQ(L"infinity", TextOf(*ChildOf((*entries->children)[0], 210072)));
}

}  // namespace
}  // namespace repoclient::testing
