// The volume classes against a scripted session: the exact requests they
// send, how they read the replies, and the cases where they refuse.
#include <gtest/gtest.h>

#include <functional>

#include "hvtesting/scripted_server.h"
#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "server/database.h"
#include "server/object_collection.h"
#include "server/server_object.h"
#include "server/volume_collection.h"
#include "server/volume_definition.h"
#include "server/volume_object.h"
#include "server/volume_rights.h"
#include "server/volume_stats.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedSession;
using namespace volume_ids;

// The type goes in twice, once in the PropVal header and once in the VARIANT, and the two have to
// agree. Any type but VT_I8 is stored through lVal, which shares its storage with ulVal, so flags
// built here as VT_UI4 can be read back through ulVal. The parameter is a LONG, so larger 64-bit
// values have to be built by hand, as the statistics test does.
PropVal Long(ULONG id, LONG value, VARTYPE vt = VT_I4) {
  PropVal p(id, static_cast<USHORT>(vt));
  p.value.vt = vt;
  if (vt == VT_I8) {
    p.value.llVal = value;
  } else {
    p.value.lVal = value;
  }
  return p;
}

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, static_cast<USHORT>(VT_BSTR));
  p.SetString(text);
  return p;
}

// Builds one node of a reply tree. The children are taken by value and moved in, so a caller that
// passes a dereferenced Element gives a copy and keeps its own.
std::shared_ptr<PropVal> Element(ULONG id, std::vector<PropVal> children = {}) {
  auto e = std::make_shared<PropVal>(id, static_cast<USHORT>(1));
  for (PropVal& c : children) e->AddChild(std::move(c));
  return e;
}

// A volume reply as the server sends it.
std::shared_ptr<PropVal> VolumeReply(LONG id, const wchar_t* name, LONG flags = 0x26) {
  // The default 0x26 is the same value a create with just a fixed path sends, so a known volume
  // starts from those flags and a test can add one bit to them.
  return Element(kVolume, {Long(kId, id), Text(kName, name), Long(kFlags, flags, VT_UI4)});
}

// Looks among the children first and then among the properties, so a test that cares which of the
// two carried a value has to check that separately. The result points into the parent's lists and
// must not outlive the tree; null means the id is in neither.
const PropVal* Child(const PropVal& parent, ULONG id) {
  size_t at = 0;
  if (parent.FindChild(id, &at)) return &(*parent.children)[at];
  if (parent.FindProperty(id, &at)) return &(*parent.properties)[at];
  return nullptr;
}

// Fixture that joins a repository object to a scripted session. A test queues replies, calls the
// COM interfaces and then compares the requests the session recorded. Replies are used in the
// order they were queued, so each has to be queued just before the call that needs it. Pauses
// between progress polls are recorded instead of slept.
class Volumes : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    session = ScriptedSession::Create();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, http.port());
    repository = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    // From here on the repository's requests go to the scripted session, and through it those of
    // the volumes made from it.
    CHVDatabase::FromDispatch(repository)->SetSession(session);
    // The pacing is shared state outside the fixture, and this lambda captures the fixture, so
    // TearDown has to replace it before the fixture is destroyed.
    VolumeProgressPacing().sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
  }
  void TearDown() override {
    // Restores the default sleep and also the poll limit that the stall test lowers, so neither
    // leaks into the next test.
    VolumeProgressPacing() = ProgressPacing{};
    // The repository is released while the fixture still holds its own reference to the session,
    // so the session outlives the object that was using it.
    repository.Release();
    session->Release();
  }
  // The temporary gives its reference back on return, so the caller gets a pointer it does not
  // own. The repository member keeps the object alive until TearDown.
  IHVDatabase* Repository() { return CComQIPtr<IHVDatabase>(repository).p; }

  // A volume known by id, read from a scripted reply.
  CComQIPtr<IHVVolume> Known(LONG id, LONG flags = 0x26) {
    // This read is itself one recorded request. Tests that count requests either take their
    // starting count after calling Known or include the read in the total.
    session->AnswerTree(VolumeReply(id, L"Vol", flags));
    CComPtr<IDispatch> volume;
    EXPECT_EQ(CComQIPtr<IHVDatabase>(repository)->GetVolumeByID(id, &volume), S_OK);
    return CComQIPtr<IHVVolume>(volume);
  }
  // A volume with no id and no repository, as a caller has it before Create or Attach.
  CComQIPtr<IHVVolume> Fresh() {
    CComPtr<IHVVolume> volume;
    EXPECT_EQ(CHVVolume::CreateInstance(&volume), S_OK);
    return CComQIPtr<IHVVolume>(volume);
  }
  // The reply to a create carries the new id in a header and has no body, so it cannot be scripted
  // with AnswerTree.
  void AnswerCreated(LONG id) {
    ScriptedSession::Answer answer;
    answer.replyHeaders.push_back(Long(kHeaderId, id));
    session->AddAnswer(std::move(answer));
  }
  // The reply that starts an export or attach: it holds the operation id which later polls and
  // cancels put in their address.
  void AnswerOperation(const wchar_t* id) { session->AnswerTree(Element(100726, {Text(100720, id)})); }
  // One poll reply. Code 0 means the percent counts; a failing HRESULT in the code ends the
  // operation whatever the percent says.
  void AnswerProgress(LONG code, LONG percent) {
    session->AnswerTree(Element(100719, {Long(100722, code), Long(100721, percent)}));
  }

  hv::test::ScriptedServer http;
  // A bare pointer with one reference owned by the fixture, given back in TearDown.
  ScriptedSession* session = nullptr;
  CComPtr<IDispatch> repository;
  // One entry for each pause the volume code asked for, in order.
  std::vector<std::chrono::milliseconds> waits;
};

// Runs four creates through one session and checks the whole PUT for each. The id is read before
// the requests are counted, so the count of one more also proves that get_ID took 9 from the reply
// header without asking the server again.
TEST_F(Volumes, CreateSendsThePathsDecidedFlagsAndNameAndTakesTheNewId) {
  // The flags follow from the paths and the options. A fixed path gives 0x26 and a removable path
  // alone gives 0. With both paths the fixed one decides, and offline adds 0x200, so 0x26 becomes
  // 0x226. A logical volume adds 0x80, so 0x26 becomes 0xA6.
  struct Case {
    const wchar_t* fixed;
    const wchar_t* removable;
    bool logical;
    bool offline;
    ULONG flags;
  } cases[] = {
      {L"D:\\vol", nullptr, false, false, 0x26},
      {nullptr, L"E:\\vol", false, false, 0x0},
      {L"D:\\vol", L"E:\\vol", false, true, 0x226},
      {L"D:\\vol", nullptr, true, false, 0xA6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The rounds share one session whose record keeps growing, so each round compares with its own
    // starting count.
    size_t before = session->RequestCount();
    CComQIPtr<IHVVolume> volume = Fresh();
    if (c.fixed) {
      ASSERT_EQ(volume->put_FixedPath(CComBSTR(c.fixed)), S_OK);
    }
    if (c.removable) {
      ASSERT_EQ(volume->put_RemovablePath(CComBSTR(c.removable)), S_OK);
    }
    if (c.offline) {
      ASSERT_EQ(volume->put_Offline(VARIANT_TRUE), S_OK);
    }
    // Queued before the call because Create sends its request and reads the reply before it
    // returns.
    AnswerCreated(9);
    CComBSTR name(L"New Volume");
    ASSERT_EQ(c.logical ? volume->CreateLogical(repository, name) : volume->Create(repository, name), S_OK);
    LONG id = 0;
    ASSERT_EQ(volume->get_ID(&id), S_OK);
    EXPECT_EQ(id, 9);
    auto requests = session->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& put = requests.back();
    EXPECT_EQ(put.verb, L"PUT");
    // The name is the last path segment and is percent-encoded, so the space becomes %20 and the
    // plus sign of the prefix becomes %2b.
    EXPECT_EQ(put.target, L"/%2bHV/vol/New%20Volume");
    ASSERT_TRUE(put.body);
    const PropVal* flags = Child(*put.body, kFlags);
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(static_cast<ULONG>(flags->value.ulVal), c.flags);
    // Child accepts a name sent either way, so the property count below is what proves where it
    // travels.
    const PropVal* sentName = Child(*put.body, kName);
    ASSERT_NE(sentName, nullptr);
    EXPECT_STREQ(sentName->value.bstrVal, L"New Volume");
    EXPECT_EQ(put.body->GetPropertyCount(), 1u);  // the name travels as a property
    // The header must be present and false; leaving it out is not enough. The iterator is checked
    // first because end() must not be dereferenced.
    auto overwrite = FindPropVal(put.headers, kHeaderOverwrite);
    ASSERT_NE(overwrite, put.headers.end());
    EXPECT_EQ(overwrite->value.boolVal, VARIANT_FALSE);
  }
}

// A table of calls whose arguments or state are refused on the client. Mixed in are a few accepted
// setters, which mark the border and must not send anything either.
TEST_F(Volumes, RefusalsBeforeAnyRequest) {
  CComQIPtr<IHVVolume> fresh = Fresh();
  CComQIPtr<IHVVolume> known = Known(7);
  // Counted after Known has read its volume, so that read is not part of the sum at the end.
  size_t before = session->RequestCount();
  LONG out = 0;
  // The rows run in order and share the fresh and known volumes. Creating without a path has to
  // come while fresh has none, and the idle export check follows an export that failed to start,
  // which shows that such a failure leaves no operation behind. Names of 63 characters pass and 64
  // are refused.
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"create without a path", [&] { return fresh->Create(repository, CComBSTR(L"A")); }, kHrVolumeNeedsPath},
      {"create on a known volume", [&] { return known->Create(repository, CComBSTR(L"A")); }, kHrAlreadyExists},
      {"name of 64", [&] { return fresh->put_Name(CComBSTR(std::wstring(64, L'n').c_str())); }, kHrInvalidObjectName},
      {"empty name", [&] { return fresh->put_Name(CComBSTR(L"")); }, kHrInvalidObjectName},
      {"name of 63", [&] { return fresh->put_Name(CComBSTR(std::wstring(63, L'n').c_str())); }, S_OK},
      {"url path", [&] { return known->put_FixedPath(CComBSTR(L"http://x/y")); }, kHrInvalidVolumePath},
      {"leading colon", [&] { return known->put_FixedPath(CComBSTR(L":x")); }, kHrInvalidVolumePath},
      {"unc path", [&] { return known->put_FixedPath(CComBSTR(L"\\\\srv\\share")); }, S_OK},
      {"bare backslashes", [&] { return known->put_RemovablePath(CComBSTR(L"\\\\")); }, S_OK},
      {"delete a new volume", [&] { return Fresh()->Delete(VARIANT_TRUE); }, kHrNotIdentified},
      {"id of a new volume", [&] { return Fresh()->get_ID(&out); }, kHrNotIdentified},
      {"export version 3", [&] { return known->Export(CComBSTR(L"x"), VARIANT_FALSE, static_cast<Export_Version>(3)); },
       E_INVALIDARG},
      {"export to a url", [&] { return known->Export(CComBSTR(L"a:b:c"), VARIANT_FALSE, EXPORT_VERSION_8); }, S_OK},
      {"export progress idle", [&] { return known->GetExportProgress(&out); }, kHrExportNotRunning},
      {"cancel attach idle", [&] { return known->CancelAttach(); }, kHrAttachNotRunning},
      {"attach on a known volume",
       [&] {
         return known->Attach(repository, CComBSTR(L"B"), nullptr, CComBSTR(L"x"), VARIANT_FALSE, FOLDER_CONFLICT_MERGE,
                              DOCUMENT_CONFLICT_FAIL, 0, nullptr);
       },
       kHrAlreadyExists},
      {"attach with folder option 2",
       [&] {
         // The volume gets a path first, so the folder option is what the refusal is about and not
         // a missing path.
         CComQIPtr<IHVVolume> v = Fresh();
         v->put_FixedPath(CComBSTR(L"D:\\v"));
         return v->Attach(repository, CComBSTR(L"B"), nullptr, CComBSTR(L"x"), VARIANT_FALSE,
                          static_cast<Folder_Conflict_Action>(2), DOCUMENT_CONFLICT_FAIL, 0, nullptr);
       },
       E_INVALIDARG},
      {"volume by a null name", [&] { CComPtr<IDispatch> v; return Repository()->GetVolumeByName(nullptr, &v); },
       kHrInvalidObjectName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = session->RequestCount();
    HRESULT hr = c.call();
    // "a:b:c" passes the client's check (a drive letter) and is sent.
    if (std::string(c.what) == "export to a url") {
      // The request does go out, but no reply with an operation id was queued for it, so the start
      // fails as a bad response.
      EXPECT_EQ(hr, kHrBadResponse);
      continue;
    }
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(session->RequestCount(), at);
  }
  // Of all the rows, just the export to a:b:c reached the session.
  EXPECT_EQ(session->RequestCount(), before + 1);
}

// Runs the maintenance calls in a row on volume 7 and then checks the record by position. Nothing
// is queued for them, so the session's plain reply has to be enough for each to succeed.
TEST_F(Volumes, MaintenanceRequestsAndUpdateOfAFlag) {
  CComQIPtr<IHVVolume> volume = Known(7);
  ASSERT_EQ(volume->put_Offline(VARIANT_TRUE), S_OK);
  ASSERT_EQ(volume->Update(), S_OK);
  ASSERT_EQ(volume->Index(VARIANT_FALSE), S_OK);
  ASSERT_EQ(volume->MarkAllNotIndexed(), S_OK);
  ASSERT_EQ(volume->RolloverLogical(), S_OK);
  ASSERT_EQ(volume->Delete(VARIANT_FALSE), S_OK);
  auto requests = session->Requests();
  // One read from Known plus five calls. Setting Offline sent nothing by itself; the change waits
  // in the object until Update.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].verb + L" " + requests[0].target, L"GET /%2bHV/vol?id=7");
  EXPECT_EQ(requests[1].verb + L" " + requests[1].target, L"PUT /%2bHV/vol?id=7");
  ASSERT_TRUE(requests[1].body);
  // Update sends the complete flags and not just the changed bit: 0x26 as read, plus 0x200 for
  // offline, is 0x226.
  EXPECT_EQ(Child(*requests[1].body, kFlags)->value.ulVal, 0x226u);
  EXPECT_EQ(requests[2].verb + L" " + requests[2].target, L"POST /%2bHV/index/vol?id=7&indexall=0");
  EXPECT_EQ(requests[3].verb + L" " + requests[3].target, L"XMARKINDEXED /%2bHV/vol?id=7");
  // The verb names the indexed mark, and the false header value is what makes the call clear it.
  EXPECT_EQ(FindPropVal(requests[3].headers, kHeaderIsIndexed)->value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(requests[4].verb + L" " + requests[4].target, L"XVOLROLLOVER /%2bHV/vol?id=7");
  EXPECT_EQ(requests[5].verb + L" " + requests[5].target, L"DELETE /%2bHV/vol?id=7");
  EXPECT_EQ(FindPropVal(requests[5].headers, kHeaderDeleteFiles)->value.boolVal, VARIANT_FALSE);
  LONG id = 0;
  // A successful delete makes the object forget its id, so it answers like a volume that was never
  // created.
  EXPECT_EQ(volume->get_ID(&id), kHrNotIdentified);
}

// Follows exports from start to end: the version text sent, the refusal of a second export while
// one runs, and polls, cancels and failures that address the operation by the id the server gave.
TEST_F(Volumes, ExportVersionsAndTheProgressOfAnOperation) {
  CComQIPtr<IHVVolume> volume = Known(3);
  // A version may come as the enumerator or as the plain number, and both must give the same text.
  struct Case {
    LONG version;
    const wchar_t* text;
  } versions[] = {{EXPORT_VERSION_8, L"8"}, {8, L"8"}, {EXPORT_VERSION_7, L"7"}, {7, L"7"}, {6, L"6"}};
  for (const Case& c : versions) {
    AnswerOperation(L"op1");
    ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_TRUE, static_cast<Export_Version>(c.version)), S_OK);
    auto sent = session->Requests().back();
    EXPECT_EQ(sent.verb + L" " + sent.target, L"XVOLEXPORT /%2bHV/vol?id=3");
    ASSERT_TRUE(sent.body);
    ASSERT_EQ(sent.body->GetChildCount(), 3u);
    // The version is read by position, as the third of exactly three children, so a change in
    // their order fails here.
    EXPECT_STREQ((*sent.body->children)[2].value.bstrVal, c.text);
    EXPECT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_TRUE, EXPORT_VERSION_8), kHrExportRunning);
    // The 100 ends the operation. Without it the export of the next round would be refused with
    // kHrExportRunning.
    AnswerProgress(0, 100);
    LONG percent = 0;
    ASSERT_EQ(volume->GetExportProgress(&percent), S_OK);
  }
  // 40 keeps the operation, 100 ends it; a cancel polls the same id later.
  AnswerOperation(L"op 2");
  ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_FALSE, EXPORT_VERSION_8), S_OK);
  // The poll replies are queued after this call because the cancel is a request too and would use
  // up the first of them. A cancel does not end the operation on the client; polling goes on until
  // the server reports an end.
  ASSERT_EQ(volume->CancelExport(), S_OK);
  AnswerProgress(0, 40);
  AnswerProgress(0, 100);
  LONG percent = 0;
  ASSERT_EQ(volume->GetExportProgress(&percent), S_OK);
  EXPECT_EQ(percent, 40);
  ASSERT_EQ(volume->GetExportProgress(&percent), S_OK);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(volume->GetExportProgress(&percent), kHrExportNotRunning);
  auto requests = session->Requests();
  // The last three requests are the cancel and two polls. The refused third poll sent nothing,
  // otherwise this position would be off by one.
  EXPECT_EQ(requests[requests.size() - 3].verb + L" " + requests[requests.size() - 3].target,
            L"POST /%2bHV/cancelop/op%202");
  EXPECT_EQ(requests.back().verb + L" " + requests.back().target, L"GET /%2bHV/op/op%202");
  // Each poll that reaches the server waits once: five in the version rounds and two for op 2 make
  // seven. Cancels and refused polls do not wait.
  EXPECT_EQ(waits.size(), 7u);
  for (auto wait : waits) EXPECT_EQ(wait.count(), 100);

  // A failure code ends the operation with that code.
  AnswerOperation(L"op3");
  ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_FALSE, EXPORT_VERSION_8), S_OK);
  // 0x80004005 is E_FAIL, so the server's code must come back unchanged as the result of the poll.
  AnswerProgress(static_cast<LONG>(0x80004005), 10);
  EXPECT_EQ(volume->GetExportProgress(&percent), E_FAIL);
  EXPECT_EQ(volume->GetExportProgress(&percent), kHrExportNotRunning);

  // The server's id is one path segment whatever it holds: it cannot
  // address another resource or add a query.
  AnswerOperation(L"../vol?id=1");
  ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_FALSE, EXPORT_VERSION_8), S_OK);
  ASSERT_EQ(volume->CancelExport(), S_OK);
  AnswerProgress(0, 100);
  ASSERT_EQ(volume->GetExportProgress(&percent), S_OK);
  // The earlier copy was taken before this export began, so the record is fetched again.
  requests = session->Requests();
  // The dots, slash, question mark and equals sign are all encoded, and the cancel and the poll
  // must encode the id in the same way.
  EXPECT_EQ(requests[requests.size() - 2].target, L"/%2bHV/cancelop/%2e%2e%2fvol%3fid%3d1");
  EXPECT_EQ(requests.back().target, L"/%2bHV/op/%2e%2e%2fvol%3fid%3d1");
}

TEST_F(Volumes, PollingEndsWhenAnOperationStallsOrReportsNonsense) {
  // Must be set after SetUp, and TearDown puts the default back.
  VolumeProgressPacing().maxUnchangedPolls = 3;
  CComQIPtr<IHVVolume> volume = Known(3);
  AnswerOperation(L"stuck");
  ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_FALSE, EXPORT_VERSION_8), S_OK);
  LONG percent = 0;
  // With a limit of 3, three polls in a row at 50 are still reported as progress; the fourth,
  // below, is the one that fails.
  for (int i = 0; i < 3; ++i) {
    AnswerProgress(0, 50);
    ASSERT_EQ(volume->GetExportProgress(&percent), S_OK) << i;
  }
  AnswerProgress(0, 50);
  EXPECT_EQ(volume->GetExportProgress(&percent), kHrNoResponse);
  // Giving up also drops the operation, which is why the next export can start on the same volume.
  EXPECT_EQ(volume->GetExportProgress(&percent), kHrExportNotRunning);

  // A percent beyond 100 never finishes: it is a bad reply, not progress.
  AnswerOperation(L"odd");
  ASSERT_EQ(volume->Export(CComBSTR(L"D:\\out"), VARIANT_FALSE, EXPORT_VERSION_8), S_OK);
  AnswerProgress(0, 150);
  EXPECT_EQ(volume->GetExportProgress(&percent), kHrBadResponse);
}

// Follows an attach through its three states: started with an operation id, finished on the server
// but with the volume's id still unknown, and settled once the volume has been read by name.
TEST_F(Volumes, AttachSendsItsChoicesAndSettlesWhenTheVolumeIsRead) {
  CComQIPtr<IHVVolume> volume = Fresh();
  ASSERT_EQ(volume->put_FixedPath(CComBSTR(L"D:\\new")), S_OK);
  AnswerOperation(L"a1");
  ASSERT_EQ(volume->Attach(repository, CComBSTR(L"Moved"), CComBSTR(L"\\Imports/One"), CComBSTR(L"D:\\export"),
                           VARIANT_TRUE, FOLDER_CONFLICT_NEWNAME, DOCUMENT_CONFLICT_NEWNAME, 2, nullptr),
            S_OK);
  auto attach = session->Requests().back();
  EXPECT_EQ(attach.verb + L" " + attach.target, L"XVOLATTACH /%2bHV/vol/Moved");
  ASSERT_TRUE(attach.body);
  // Slashes and backslashes change places in the folder path: \Imports/One is sent as
  // /Imports\One. The export path below is sent untouched.
  EXPECT_STREQ(Child(*attach.body, 100729)->value.bstrVal, L"/Imports\\One");
  EXPECT_STREQ(Child(*attach.body, kAttachPath)->value.bstrVal, L"D:\\export");
  EXPECT_STREQ(Child(*attach.body, 100728)->value.bstrVal, L"U");
  EXPECT_STREQ(Child(*attach.body, 100727)->value.bstrVal, L"U");
  // The flags are decided as for a create: a fixed path alone gives 0x26.
  EXPECT_EQ(Child(*attach.body, kFlags)->value.ulVal, 0x26u);
  EXPECT_EQ(Child(*attach.body, 100264)->value.ulVal, 2u);
  EXPECT_EQ(Child(*attach.body, kName), nullptr);  // the name travels in the address

  // While pending the volume refuses what needs a settled volume.
  IDispatch* rights = nullptr;
  EXPECT_EQ(volume->get_EffectiveRights(&rights), kHrNotIdentified);
  EXPECT_EQ(volume->Export(CComBSTR(L"D:\\x"), VARIANT_FALSE, EXPORT_VERSION_8), kHrNotIdentified);
  // Queued after the two refused calls, which sent nothing, so this reply goes to the poll.
  AnswerProgress(0, 100);
  LONG percent = 0;
  ASSERT_EQ(volume->GetAttachProgress(&percent), S_OK);
  // The progress reply carries no volume id. The first get_ID after the end reads the volume by
  // its name and takes 21 from this reply.
  session->AnswerTree(VolumeReply(21, L"Moved"));
  LONG id = 0;
  ASSERT_EQ(volume->get_ID(&id), S_OK);
  EXPECT_EQ(id, 21);
  EXPECT_EQ(session->Requests().back().target, L"/%2bHV/vol/Moved");
  EXPECT_TRUE(CHVVolume::FromDispatch(CComQIPtr<IDispatch>(volume))->HasServerObject());
  // Reading the volume is what settles the object: it now has its server object and is no longer
  // pending.
  EXPECT_FALSE(CHVVolume::FromDispatch(CComQIPtr<IDispatch>(volume))->AttachPending());
}

// Attach has to clear its pending state whether the start request fails or the running operation
// does.
TEST_F(Volumes, AnAttachThatFailsLeavesNothingPending) {
  CComQIPtr<IHVVolume> volume = Fresh();
  ASSERT_EQ(volume->put_FixedPath(CComBSTR(L"D:\\new")), S_OK);
  // All attempts use the same volume and arguments, so the success of the last one shows that the
  // two failures left nothing behind.
  auto attach = [&] {
    return volume->Attach(repository, CComBSTR(L"Moved"), nullptr, CComBSTR(L"D:\\export"), VARIANT_FALSE,
                          FOLDER_CONFLICT_MERGE, DOCUMENT_CONFLICT_FAIL, 0, nullptr);
  };
  // The start request fails: no operation runs, the object may try again.
  session->AnswerError(static_cast<HRESULT>(0xC004232Eu));
  EXPECT_EQ(attach(), static_cast<HRESULT>(0xC004232Eu));
  EXPECT_FALSE(CHVVolume::FromDispatch(CComQIPtr<IDispatch>(volume))->AttachPending());
  // The operation fails on the server: the same.
  AnswerOperation(L"a2");
  ASSERT_EQ(attach(), S_OK);
  AnswerProgress(static_cast<LONG>(0xC004232Eu), 0);
  LONG percent = 0;
  EXPECT_EQ(volume->GetAttachProgress(&percent), static_cast<HRESULT>(0xC004232Eu));
  EXPECT_FALSE(CHVVolume::FromDispatch(CComQIPtr<IDispatch>(volume))->AttachPending());
  AnswerOperation(L"a3");
  EXPECT_EQ(attach(), S_OK);
}

// An attach may carry a definition read earlier. It is accepted if the object really is a
// definition and was read from the same path as the one being attached.
TEST_F(Volumes, AttachChecksItsVolumeDefinition) {
  session->AnswerTree(Element(kVolInfo, {Text(kName, L"Old"), Text(100023, L"8.1"), Text(kLocalId, L"u")}));
  CComPtr<IDispatch> definition;
  ASSERT_EQ(Repository()->GetVolumeDefinition(CComBSTR(L"D:\\Export"), &definition), S_OK);
  CComQIPtr<IHVVolume> volume = Fresh();
  ASSERT_EQ(volume->put_FixedPath(CComBSTR(L"D:\\new")), S_OK);
  size_t before = session->RequestCount();
  // The definition was read from D:\Export and this path is D:\export, so a difference in case
  // alone makes the paths differ.
  EXPECT_EQ(volume->Attach(repository, CComBSTR(L"V"), nullptr, CComBSTR(L"D:\\export"), VARIANT_FALSE,
                           FOLDER_CONFLICT_MERGE, DOCUMENT_CONFLICT_FAIL, 0, definition),
            kHrVolumePathsDiffer);
  // The repository stands in for any object that is not a volume definition.
  EXPECT_EQ(volume->Attach(repository, CComBSTR(L"V"), nullptr, CComBSTR(L"D:\\Export"), VARIANT_FALSE,
                           FOLDER_CONFLICT_MERGE, DOCUMENT_CONFLICT_FAIL, 0, repository),
            kHrBadVolumeDefinition);
  // Both refusals come before sending, so the same volume can be used for the accepted attach
  // below.
  EXPECT_EQ(session->RequestCount(), before);
  AnswerOperation(L"a4");
  ASSERT_EQ(volume->Attach(repository, CComBSTR(L"V"), nullptr, CComBSTR(L"D:\\Export"), VARIANT_FALSE,
                           FOLDER_CONFLICT_MERGE, DOCUMENT_CONFLICT_FAIL, 0, definition),
            S_OK);
  auto body = session->Requests().back().body;
  ASSERT_TRUE(body);
  // With a definition the body ends in two more elements, 100736 and then 100737, so they are
  // found by counting from the back.
  const PropVal& maps = (*body->children)[body->GetChildCount() - 2];
  EXPECT_EQ(maps.id, 100736u);
  EXPECT_EQ((*body->children).back().id, 100737u);
}

// Covers how the version text is split, the second read for a value the first reply lacked, the
// one-based lists, and a reply with the wrong kind of item.
TEST_F(Volumes, DefinitionReadsVersionsOnceAndARepeatedReadDoesNotDuplicate) {
  // Major and minor are the first two numbers. A missing minor reads as 0, a third part is
  // ignored, 10.2 gives 10 and not 1, and text that does not begin with a number gives 0 and 0.
  struct Case {
    const wchar_t* version;
    LONG major, minor;
  } cases[] = {{L"8", 8, 0}, {L"8.1", 8, 1}, {L"8.1.5", 8, 1}, {L"10.2", 10, 2}, {L"x8", 0, 0}};
  for (const Case& c : cases) {
    session->AnswerTree(Element(kVolInfo, {Text(100023, c.version), Text(kLocalId, L"u")}));
    CComPtr<IDispatch> d;
    ASSERT_EQ(Repository()->GetVolumeDefinition(CComBSTR(L"D:\\e"), &d), S_OK);
    // Starting at -1 shows that the zeros expected for some rows were really written.
    LONG major = -1, minor = -1;
    CComQIPtr<IHVVolumeDefinition>(d)->get_MajorVersion(&major);
    CComQIPtr<IHVVolumeDefinition>(d)->get_MinorVersion(&minor);
    EXPECT_EQ(major, c.major) << c.version;
    EXPECT_EQ(minor, c.minor) << c.version;
  }
  // Makes the same reply with or without the local id: two fields, one template. Leaving the id
  // out is what forces the later second read.
  auto withLists = [&](bool localId) {
    auto fields = Element(100734, {*Element(100732), *Element(100732)});
    auto templates = Element(100735, {*Element(100733)});
    std::vector<PropVal> children{Text(kName, L"Old"), *fields, *templates};
    if (localId) children.push_back(Text(kLocalId, L"uid"));
    return Element(kVolInfo, std::move(children));
  };
  session->AnswerTree(withLists(false));
  CComPtr<IDispatch> d;
  ASSERT_EQ(Repository()->GetVolumeDefinition(CComBSTR(L"D:\\e"), &d), S_OK);
  CComQIPtr<IHVVolumeDefinition> definition(d);
  auto* before = session->Requests().back().body.get();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(session->Requests().back().verb + L" " + session->Requests().back().target, L"GET /%2bHV/volxmlquery");
  // The path is sent as the value of the body's root and not in the address.
  EXPECT_STREQ(before->value.bstrVal, L"D:\\e");
  // UniqueID was missing: one more read, after which the lists are as before.
  session->AnswerTree(withLists(true));
  CComBSTR unique;
  ASSERT_EQ(definition->get_UniqueID(&unique), S_OK);
  EXPECT_STREQ(unique, L"uid");
  LONG fields = 0, templates = 0;
  definition->get_FieldCount(&fields);
  definition->get_TemplateCount(&templates);
  // A second read that added to the lists instead of replacing them would give 4 fields and 2
  // templates.
  EXPECT_EQ(fields, 2);
  EXPECT_EQ(templates, 1);
  IDispatch* item = nullptr;
  // Positions run from 1 to the count, so with two fields both 0 and 3 are out of range.
  EXPECT_EQ(definition->get_Field(0, &item), kHrIndexOutOfRange);
  EXPECT_EQ(definition->get_Field(3, &item), kHrIndexOutOfRange);
  LONG none = 0;
  EXPECT_EQ(definition->get_FolderCount(&none), E_NOTIMPL);

  // The field list holds a 100733 element, the kind the template list uses, so the whole
  // definition is refused.
  session->AnswerTree(Element(kVolInfo, {*Element(100734, {*Element(100733)})}));
  CComPtr<IDispatch> bad;
  EXPECT_EQ(Repository()->GetVolumeDefinition(CComBSTR(L"D:\\e"), &bad), kHrBadResponse);
}

// A statistics object is filled by one request and then answers from what it holds. A count that
// does not fit its LONG fails the whole read instead of being cut off.
TEST_F(Volumes, StatisticsAreReadOnceAndCountsPast32BitsOverflow) {
  CComQIPtr<IHVVolume> volume = Known(5);
  // 5 GiB is 5368709120, more than 32 bits can hold, so a size narrowed on the way would show.
  const LONGLONG fiveGiB = 5LL << 30;
  PropVal remsize(100116, static_cast<USHORT>(VT_UI8));
  remsize.value.vt = VT_UI8;
  remsize.value.ullVal = static_cast<ULONGLONG>(fiveGiB);
  PropVal oldest = Text(100121, L"not a date");
  session->AnswerTree(Element(kVolume, {Long(100114, 1), Long(100115, 2), remsize, Long(100118, 4),
                                        Long(210177, 3), Long(100119, 9, VT_I8), Long(100120, 1), oldest}));
  CComPtr<IDispatch> statsDispatch;
  ASSERT_EQ(volume->get_Stats(&statsDispatch), S_OK);
  EXPECT_EQ(session->Requests().back().verb + L" " + session->Requests().back().target,
            L"GET /%2bHV/vol?id=5&type=2");
  CComQIPtr<IHVVolumeStats> stats(statsDispatch);
  size_t after = session->RequestCount();
  LONGLONG size = 0;
  LONG pages = 0, indexed = 0;
  // Starts at 1 so that the 0 expected for the unreadable date is seen to be written.
  DATE date = 1;
  ASSERT_EQ(stats->get_RemovablePathFileSize(&size), S_OK);
  EXPECT_EQ(size, fiveGiB);
  ASSERT_EQ(stats->get_NumberOfPages(&pages), S_OK);
  // The 9 was sent as a VT_I8 and is accepted because the value fits a LONG; the range matters,
  // not the type.
  EXPECT_EQ(pages, 9);
  ASSERT_EQ(stats->get_NumberOfIndexedDocuments(&indexed), S_OK);
  EXPECT_EQ(indexed, 3);
  ASSERT_EQ(stats->get_OldestDocument(&date), S_OK);
  EXPECT_EQ(date, 0);
  // Update on a statistics object succeeds without sending anything.
  EXPECT_EQ(CComQIPtr<IHVObject>(stats)->Update(), S_OK);
  EXPECT_EQ(session->RequestCount(), after);

  PropVal many(100119, static_cast<USHORT>(VT_I8));
  many.value.vt = VT_I8;
  // 3000000000 is above the LONG limit of 2147483647. The reply is used because get_Stats reads
  // again on each call, while the object it returned earlier stays as it was.
  many.value.llVal = 3000000000LL;
  session->AnswerTree(Element(kVolume, {many}));
  CComPtr<IDispatch> overflow;
  EXPECT_EQ(volume->get_Stats(&overflow), DISP_E_OVERFLOW);
  // On failure the out pointer stays null, so a caller has nothing to release.
  EXPECT_EQ(overflow, nullptr);
}

// One request fetches a whole list, and the volume objects come from its rows when an item is
// asked for.
TEST_F(Volumes, ListsAreOneRequestAndMakeTheirVolumesOnDemand) {
  // The second row has a name and no id; it still has to count and give an object.
  session->AnswerTree(Element(kCol, {*VolumeReply(3, L"A"), *Element(kVolume, {Text(kName, L"B")})}));
  CComPtr<IDispatch> list;
  ASSERT_EQ(Repository()->GetWritableVolumes(&list), S_OK);
  EXPECT_EQ(session->Requests().back().verb + L" " + session->Requests().back().target, L"XREPORT /%2bHV/vol?ro=0");
  CComQIPtr<IHVCollection> volumes(list);
  LONG count = 0;
  volumes->get_Count(&count);
  EXPECT_EQ(count, 2);
  size_t after = session->RequestCount();
  CComVariant first, again, second;
  ASSERT_EQ(volumes->get_Item(1, &first), S_OK);
  ASSERT_EQ(volumes->get_Item(1, &again), S_OK);
  // The volume made for a position is kept, so asking twice gives the same object and changes made
  // through one pointer are seen through the other.
  EXPECT_EQ(first.pdispVal, again.pdispVal);
  ASSERT_EQ(volumes->get_Item(2, &second), S_OK);
  EXPECT_EQ(session->RequestCount(), after);
  second.Clear();  // an [out] VARIANT is the caller's to empty before it is passed again
  EXPECT_EQ(volumes->get_Item(3, &second), kHrIndexOutOfRange);

  // The physical volumes of volume 3.
  session->AnswerTree(Element(kCol));
  CComPtr<IDispatch> physical;
  ASSERT_EQ(CComQIPtr<IHVVolume>(first.pdispVal)->GetPhysicalVolumes(&physical), S_OK);
  // The id read from the list's row is enough to address the volume; it was not fetched on its
  // own. An empty list is a valid reply.
  EXPECT_EQ(session->Requests().back().target, L"/%2bHV/vol?sourceid=3");
  // The root must be the list element. A single volume, though well formed, is refused.
  session->AnswerTree(Element(kVolume));
  CComPtr<IDispatch> notAList;
  EXPECT_EQ(Repository()->GetAllVolumes(&notAList), kHrBadResponse);
}

// Checks which address and verb each way of asking for rights uses, and that a reply must hold
// exactly one response.
TEST_F(Volumes, RightsAddressTheDefaultListTheVolumeByIdOrByName) {
  // One row without entries, which reads as a valid but empty rights list.
  auto oneResponse = [&] {
    auto reply = std::make_shared<PropVal>(kIdMultiStatus, static_cast<USHORT>(1));
    reply->AddChild(PropVal(kIdRow, static_cast<USHORT>(1)));
    session->AnswerTree(reply);
  };
  oneResponse();
  CComPtr<IDispatch> defaults;
  ASSERT_EQ(Repository()->get_DefaultVolumeRights(&defaults), S_OK);
  EXPECT_EQ(session->Requests().back().verb + L" " + session->Requests().back().target,
            L"PROPFIND /%2bHV/vol?id=default");
  EXPECT_EQ(CHVVolumeRights::FromDispatch(defaults)->DisplayName(nullptr), L"_DEFVOL");

  CComQIPtr<IHVVolume> volume = Known(12);
  oneResponse();
  CComPtr<IDispatch> rights;
  ASSERT_EQ(volume->get_Rights(&rights), S_OK);
  EXPECT_EQ(session->Requests().back().target, L"/%2bHV/vol?id=12");
  CComPtr<IDispatch> secured;
  ASSERT_EQ(CComQIPtr<IHVVolumeRights>(rights)->get_Object(&secured), S_OK);
  // IsEqualObject compares COM identity, so the rights must lead back to the very volume they came
  // from and not to a second object for id 12.
  EXPECT_TRUE(secured.IsEqualObject(volume));
  LONG count = 0;
  EXPECT_EQ(CComQIPtr<IHVVolumeRights>(rights)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  // The list of a real volume takes the volume's name, while the default list has the fixed name
  // _DEFVOL.
  EXPECT_EQ(CHVVolumeRights::FromDispatch(rights)->DisplayName(nullptr), L"Vol");

  // Two responses are not one list.
  auto two = std::make_shared<PropVal>(kIdMultiStatus, static_cast<USHORT>(1));
  two->AddChild(PropVal(kIdRow, static_cast<USHORT>(1)));
  two->AddChild(PropVal(kIdRow, static_cast<USHORT>(1)));
  session->AnswerTree(two);
  CComPtr<IDispatch> none;
  EXPECT_EQ(Repository()->get_DefaultVolumeRights(&none), kHrBadResponse);

  // The volume's effective rights: the caller's, or a named trustee's, at
  // the volume's address, as volume rights.
  struct Case {
    const wchar_t* trustee;
    const wchar_t* verb;
  } cases[] = {{nullptr, L"PROPFIND"}, {L"carol", L"XCALCACCESS"}};
  for (const Case& c : cases) {
    oneResponse();
    CComPtr<IDispatch> held;
    ASSERT_EQ(c.trustee ? volume->get_ACLDisplayRightsByName(CComBSTR(c.trustee), &held)
                        : volume->get_EffectiveRights(&held),
              S_OK);
    EXPECT_EQ(session->Requests().back().verb + L" " + session->Requests().back().target,
              std::wstring(c.verb) + L" /%2bHV/vol?id=12");
  }
}

}  // namespace
}  // namespace repoclient::testing
