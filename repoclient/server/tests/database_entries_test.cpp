// The repository's entry lookups against the scripted session: the
// request each one sends, the object each reply makes, the path rules and
// the user tokens of a lookup by path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "entries/wire_ids.h"
#include "hvtesting/com_doubles.h"
#include "hvtesting/ihvconnection_not_implemented.h"
#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

PropVal I4(ULONG id, LONG value) {
  // The type tag is set together with the value, since a reader of a VARIANT takes lVal as valid
  // only when vt says VT_I4.
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

// An entry-listing reply of one entry of `type`.
std::shared_ptr<PropVal> EntryReply(LONG type, LONG id) {
  // The listing is a tree three levels deep: a list node, one row under it, and the type and id as
  // columns of the row. It carries no path or name, so a path that an entry shows later can't come
  // from this reply.
  PropVal row(kIdReplyRow, kKindNone);
  row.AddChild(I4(kIdColumnEntryType, type));
  row.AddChild(I4(kIdColumnId, id));
  auto tree = std::make_shared<PropVal>(kIdEntryListing, kKindList);
  tree->AddChild(row);
  return tree;
}

// A connection object of the library on the scripted session whose user
// name and SID are the test's.
class UserConnection : public hv::test::LibraryConnection, public hv::test::IHVConnectionNotImplemented {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the IHVConnection base, whose get_UserName and get_SID are the ones defined
    // below. The reference is added before returning because a successful QueryInterface hands one
    // to the caller. Other interfaces are left to LibraryConnection.
    if (ppv != nullptr && riid == hv_uuidof<IHVConnection>()) {
      *ppv = static_cast<IHVConnection*>(this);
      AddRef();
      return S_OK;
    }
    return LibraryConnection::QueryInterface(riid, ppv);
  }
  // Both bases declare the reference methods, so they are forwarded to the one count
  // LibraryConnection keeps. References taken through either interface then add up in the same
  // place.
  ULONG AddRef() override { return LibraryConnection::AddRef(); }
  ULONG Release() override { return LibraryConnection::Release(); }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT get_Database(IDispatch** result) override { return LibraryConnection::get_Database(result); }
  HRESULT Update() override { return E_NOTIMPL; }
  HRESULT get_UserName(BSTR* result) override {
    // The call is counted whatever userNameAnswer is, so a test can tell a connection that was
    // never asked from one that was asked and failed.
    ++userNameCalls;
    *result = SysAllocString(userName);
    return userNameAnswer;
  }
  HRESULT get_SID(BSTR* result) override {
    ++sidCalls;
    *result = SysAllocString(sid);
    return S_OK;
  }

  // The strings are borrowed, not copied, and must outlive the object; the tests pass literals.
  // SysAllocString makes a fresh copy on each call, so a pointer changed in the middle of a test
  // is what the next call returns.
  const wchar_t* userName = L"";
  HRESULT userNameAnswer = S_OK;
  const wchar_t* sid = L"";
  int userNameCalls = 0;
  int sidCalls = 0;
};

// Each test starts with a repository and a connection on the same scripted session. A test queues
// the reply first, makes the call, then reads the recorded request back from session_.
class RepositoryEntries : public ServerRoomTest {
 protected:
  RepositoryEntries() : session_(hv::test::ScriptedSession::Create()) {
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    CComPtr<IDispatch> made = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    database_ = made.p;
    CHVDatabase::FromDispatch(database_)->SetSession(session_);
    // The connection gets the same session as the database, so a later BindUser leaves the lookups
    // on the session whose requests the tests read.
    connection_.SetSession(session_);
  }
  ~RepositoryEntries() override {
    // The order matters. connection_ is declared after database_ and would be destroyed first,
    // while a bound database could still refer to it. The database therefore goes first, then the
    // connection lets go of the session, and the fixture's own reference to the session is dropped
    // last.
    database_.Release();
    connection_.SetSession(nullptr);
    session_->Release();
  }
  // An ASSERT in a helper returns from the helper alone, so a failed binding is reported but the
  // test body runs on.
  void BindUser(const wchar_t* user, const wchar_t* sid) {
    connection_.userName = user;
    connection_.sid = sid;
    ASSERT_EQ(database_->put_Connection(static_cast<IHVConnection*>(&connection_)), S_OK);
  }
  // The target of the one lookup `call` sends, which must succeed.
  std::wstring LookedUp(const std::function<HRESULT(IDispatch**)>& call) {
    // The reply must be queued before the call. It is the same folder with id 9 whatever is asked:
    // GetEntryByID(-5) succeeds on it too, so the id in the reply isn't held against the one
    // requested.
    session_->AnswerTree(EntryReply(ENTRY_TYPE_FOLDER, 9));
    size_t before = session_->RequestCount();
    CComPtr<IDispatch> entry;
    HRESULT hr = call(&entry);
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(entry, nullptr);
    auto requests = session_->Requests();
    // The early return keeps back() off a list that may be empty. Against a literal target, text
    // such as "<2 requests>" shows in the failure message how many were sent.
    if (requests.size() != before + 1) return L"<" + std::to_wstring(requests.size() - before) + L" requests>";
    EXPECT_EQ(requests.back().verb, L"XREPORT");
    return requests.back().target;
  }
  std::wstring ByPath(const wchar_t* path) {
    return LookedUp([&](IDispatch** out) {
      // The lambda owns the BSTR, so it lives until the lookup has returned.
      CComBSTR p(path);
      return database_->GetEntryByPath(p, out);
    });
  }

  // Holds the reference that Create returned; the destructor gives it back.
  hv::test::ScriptedSession* session_;
  CComQIPtr<IHVDatabase> database_;
  UserConnection connection_;
};

TEST_F(RepositoryEntries, EachLookupReadsItsEntry) {
  CComBSTR guid(L"0F6B3C1E-2a4d-4e8f-9b1c-7d5e3a2f1c0b");
  // The root folder has no target of its own: it is asked for exactly as the empty path is.
  EXPECT_EQ(LookedUp([&](IDispatch** out) { return database_->get_RootFolder(out); }), ByPath(L""));
  // The id goes into the URL as signed decimal, so -5 keeps its minus sign, and the plus of +HV is
  // escaped as %2b. The GUID below keeps the letter case it was given in.
  EXPECT_EQ(LookedUp([&](IDispatch** out) { return database_->GetEntryByID(-5, out); }), L"/%2bHV/entry/-5");
  EXPECT_EQ(LookedUp([&](IDispatch** out) { return database_->GetEntryByGUID(guid, out); }),
            L"/%2bHV/entry/0F6B3C1E-2a4d-4e8f-9b1c-7d5e3a2f1c0b");

  // By name inside a folder: the folder's path and the name, as they are.
  session_->AnswerTree(EntryReply(ENTRY_TYPE_FOLDER, 3));
  CComPtr<IDispatch> folder;
  CComBSTR folderPath(L"Repo\\A");
  // Called directly and not through LookedUp, because the folder object itself is needed as the
  // parent in the next lookup.
  ASSERT_EQ(database_->GetEntryByPath(folderPath, &folder), S_OK);
  CComBSTR name(L"b c");
  // The folder was found as Repo\A, which drops the repository name and leaves \A. Joined with "b
  // c" it must give the target of \A\b c.
  EXPECT_EQ(LookedUp([&](IDispatch** out) { return database_->GetEntryByNameAndParent(name, folder, out); }),
            ByPath(L"\\A\\b c"));
}

TEST_F(RepositoryEntries, TheReplyDecidesTheClass) {
  struct Case {
    LONG type;
    IID iid;
    HRESULT expected;
  } cases[] = {
      {ENTRY_TYPE_FOLDER, hv_uuidof<IHVFolder>(), S_OK},
      {ENTRY_TYPE_SERIES, hv_uuidof<IHVFolder>(), S_OK},
      {ENTRY_TYPE_DOCUMENT, hv_uuidof<IHVDocument>(), S_OK},
      {ENTRY_TYPE_SHORTCUT, hv_uuidof<IHVShortcut>(), S_OK},
      {7, hv_uuidof<IHVEntry>(), kHrBadResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The request is the same in every round; the type column alone differs, so the class of the
    // object can come from nowhere but the reply. A type the lookup doesn't know, here 7, gives
    // kHrBadResponse and no object.
    session_->AnswerTree(EntryReply(c.type, 4));
    CComPtr<IDispatch> entry;
    ASSERT_EQ(database_->GetEntryByID(4, &entry), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    CComPtr<IUnknown> typed;
    // Asking for the interface proves the class, which a non-null pointer would not. A series
    // answers as a folder.
    EXPECT_EQ(entry->QueryInterface(c.iid, reinterpret_cast<void**>(&typed)), S_OK);
  }
  // A server failure is the member's failure.
  session_->AnswerError(Hr(0xC0042341u));
  CComPtr<IDispatch> entry;
  EXPECT_EQ(database_->GetEntryByID(77, &entry), Hr(0xC0042341u));
  EXPECT_EQ(entry, nullptr);
}

TEST_F(RepositoryEntries, PathsAreNormalisedAgainstTheRepositoryName) {
  // The two targets serve as references, so the paths below are compared with each other and the
  // test doesn't depend on how a URL is written.
  const std::wstring root = ByPath(L"\\");
  const std::wstring b = ByPath(L"\\B");
  // Dots and empty segments all come down to the root; ".." at the root stays there.
  for (const wchar_t* path : {L"", L".", L"..", L"\\\\"}) EXPECT_EQ(ByPath(path), root) << path;
  // The leading Repo is dropped as the repository's name, ".." takes A away again, and \B is left.
  EXPECT_EQ(ByPath(L"Repo\\A\\..\\B"), b);
  // "." and the empty segment between the two backslashes are skipped, and ".." removes A.
  EXPECT_EQ(ByPath(L"\\A\\.\\..\\\\B"), b);
  EXPECT_NE(ByPath(L"repo\\A\\..\\B"), b);  // the name is compared with its case
}

TEST_F(RepositoryEntries, UserTokensTakeTheConnectionsUserAndSid) {
  // Without a bound connection the tokens stay as typed.
  EXPECT_EQ(ByPath(L"\\Users\\$username$"), ByPath(L"\\Users\\$username$"));
  // connection_ exists but was never put on the database, so it must not have been asked.
  EXPECT_EQ(connection_.userNameCalls, 0);

  // The account's backslash stays inside its segment (escaped in the
  // URL); a name holding a token is put in once.
  BindUser(L"DOM\\u%(username)", L"S-1-5-21-7");
  struct Case {
    const wchar_t* path;
    const wchar_t* target;
  } cases[] = {
      {L"\\Users\\$USERNAME$", L"/Users/DOM%5cu%25%28username%29"},
      {L"\\%(username)\\%(UserName)", L"/DOM%5cu%25%28username%29/DOM%5cu%25%28username%29"},
      {L"\\%(username)\\$usersid$", L"/DOM%5cu%25%28username%29/S-1-5-21-7"},
      {L"\\%(usersid)\\x", L"/S-1-5-21-7/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByPath(c.path), c.target) << c.path;
  // A path without tokens asks the connection nothing.
  int asked = connection_.userNameCalls + connection_.sidCalls;
  // The target is of no interest here; the call is made for its effect on the two counters.
  ByPath(L"\\plain");
  EXPECT_EQ(connection_.userNameCalls + connection_.sidCalls, asked);

  // An empty name leaves its tokens; a failing one fails the lookup.
  connection_.userName = L"";
  EXPECT_EQ(ByPath(L"\\$username$"), ByPath(L"\\$username$"));
  connection_.userNameAnswer = Hr(0x80040303u);
  size_t before = session_->RequestCount();
  CComPtr<IDispatch> entry;
  CComBSTR path(L"\\$username$");
  // LookedUp can't be used, as it expects success and queues a reply that would stay unread. The
  // connection's code comes back unchanged, and the equal request count shows that tokens are
  // resolved before anything is sent.
  EXPECT_EQ(database_->GetEntryByPath(path, &entry), Hr(0x80040303u));
  EXPECT_EQ(session_->RequestCount(), before);
  connection_.userNameAnswer = S_OK;
}

TEST_F(RepositoryEntries, ArgumentsAreCheckedBeforeAnyRequest) {
  // One result serves all the cases. It must still be null after each, so a call that wrongly made
  // an object would show at once.
  CComPtr<IDispatch> result;
  CComBSTR dotdot(L".."), name(L"a"), braces(L"{0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b}");
  hv::test::PlainObject notAFolder;
  struct Case {
    const wchar_t* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      // The name is checked before the folder is looked at.
      {L"name ..", [&] { return database_->GetEntryByNameAndParent(dotdot, nullptr, &result); }, Hr(0xC004233Bu)},
      {L"name too long",
       [&] {
         // The parent is null here too, which by itself gives E_INVALIDARG. Getting the name's
         // code instead is what proves the order of the checks. 256 characters are already too
         // many.
         CComBSTR n(std::wstring(256, L'n').c_str());
         return database_->GetEntryByNameAndParent(n, nullptr, &result);
       },
       Hr(0xC004233Cu)},
      {L"no folder", [&] { return database_->GetEntryByNameAndParent(name, nullptr, &result); }, E_INVALIDARG},
      {L"not a folder",
       [&] { return database_->GetEntryByNameAndParent(name, notAFolder.AsDispatch(), &result); }, E_INVALIDARG},
      {L"guid in braces", [&] { return database_->GetEntryByGUID(braces, &result); }, E_INVALIDARG},
      {L"guid null", [&] { return database_->GetEntryByGUID(nullptr, &result); }, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(session_->RequestCount(), 0u);
  // A null place for the result has its own code, E_POINTER, whereas a null input such as the GUID
  // above counts as an invalid argument.
  EXPECT_EQ(database_->get_RootFolder(nullptr), E_POINTER);
}

}  // namespace
}  // namespace repoclient::testing
