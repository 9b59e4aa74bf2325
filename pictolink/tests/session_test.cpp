// The control against the stand-in client logged in to the local engine:
// login (once per repository and user), the repository and user names
// through a connection cloned from the client's session, the selection and
// the shown folder with their entry types, pages and printing, search
// modes, logout.
#include <algorithm>
#include <set>

#include "control_fixture.h"
#include "desktopclient/contract.h"
#include "hvtesting/run_tool.h"
#include "objbase.h"
#include "oleauto.h"

namespace pictolink::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The array ends in a zero that is not part of the password. Login takes the constant as it is,
// while SetUp cuts that zero off for the shell.
constexpr wchar_t kPassword[] = L"pictolink-test-pw";
// Dispids the tests hand to CallClient to set the client's selection and shown folder directly, so
// that no window has to be operated.
constexpr DISPID kSelect = 100;
constexpr DISPID kShowFolder = 101;

// Gives each test a fresh repository "Main" with user "admin", a running client and a control, but
// no login: a test calls LogIn itself. repository_ stays null until JoinClientSession has run, and
// NewEntry dereferences it, so the order is LogIn, JoinClientSession, NewEntry.
class SessionTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    database_ = dir_ / "database";
    std::string out;
    // std::end points behind the terminating zero, so the - 1 keeps a NUL out of the shell
    // command. Narrowing character by character works because the password is plain ASCII.
    std::string password(std::begin(kPassword), std::end(kPassword) - 1);
    // The engine's init reads the password from its standard input, hence the printf pipe. 2>&1
    // brings its error output into `out`, which is printed if the exit code is not 0.
    ASSERT_EQ(hv::test::RunTool("printf '" + password + "\\n' | '" + std::string(HV_LOCAL_ENGINE) + "' init --dbpath '" +
                                    database_.string() + "' --repository Main --user admin 2>&1",
                                &out),
              0)
        << out;
    // A fatal assertion inside StartClient leaves just that function; the macro makes SetUp stop
    // too. behave_ is read here, so a derived fixture has to set it before it calls this SetUp.
    ASSERT_NO_FATAL_FAILURE(StartClient(behave_));
    control_ = NewControl();
    ASSERT_TRUE(control_);
  }
  // The pointers are members and would otherwise be released when the fixture is destroyed, which
  // is after ControlTest::TearDown. Releasing them first keeps the COM objects from outliving what
  // the base class takes down.
  void TearDown() override {
    control_.Release();
    repository_.Release();
    mine_.Release();
    ControlTest::TearDown();
  }

  // Hands back the control's HRESULT unchecked, so that a test can expect success or a certain
  // failure. The default mode 1 reaches the client as flag 0.
  HRESULT LogIn(const wchar_t* repository, const wchar_t* user, LONG mode = 1) {
    return control_->Login(CComBSTR(repository), CComBSTR(database_.wstring().c_str()), CComBSTR(user),
                           CComBSTR(kPassword), mode);
  }
  // Counts the login lines in the client's log. rfind with position 0 can match at the start of
  // the line and nowhere else, and the blank after "login" is part of the prefix.
  size_t Logins() const {
    std::vector<std::string> log = Log();
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("login ", 0) == 0; }));
  }
  // Member `id` of the client's automation object with `args`.
  HRESULT CallClient(DISPID id, std::vector<CComVariant> args, VARIANT* result = nullptr) {
    CComPtr<IDispatch> client = ClientObject();
    if (!client) return E_FAIL;
    // DISPPARAMS holds its arguments last first. Callers list them in natural order, so {a, b}
    // becomes {b, a} here.
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    // Receives the result when the caller wants none, and frees whatever it holds on return.
    CComVariant ignored;
    return client->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result ? result : &ignored,
                          nullptr, nullptr);
  }
  // The test's own connection into the client's session, as the control
  // makes one.
  void JoinClientSession() {
    CComVariant serialized;
    ASSERT_EQ(CallClient(desktopclient::kSerializedConnection, {}, &serialized), S_OK);
    // punkVal may be read for VT_UNKNOWN alone; with any other type the union holds something
    // else. `serialized` keeps its reference until the clone has been made.
    ASSERT_EQ(serialized.vt, VT_UNKNOWN);
    ASSERT_EQ(mine_.CoCreateInstance(L"repoclient.Connection", nullptr, CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(mine_->CloneFromSerializedConnection(serialized.punkVal), S_OK);
    CComPtr<IDispatch> database;
    ASSERT_EQ(mine_->get_Database(&database), S_OK);
    // The HRESULT is not looked at here: a failed query leaves repository_ null, which the next
    // line catches.
    database->QueryInterface(IID_IHVDatabase, reinterpret_cast<void**>(&repository_));
    ASSERT_TRUE(repository_);
  }
  // Creates a document or folder directly under the root folder and returns its id. The checks are
  // EXPECTs because a function with a return value cannot use ASSERT; a failed creation is
  // recorded and the id stays 0.
  LONG NewEntry(const wchar_t* name, bool folder) {
    CComPtr<IDispatch> root;
    EXPECT_EQ(repository_->get_RootFolder(&root), S_OK);
    LONG id = 0;
    if (folder) {
      CComPtr<IHVFolder> made;
      EXPECT_EQ(made.CoCreateInstance(L"repoclient.Folder", nullptr, CLSCTX_INPROC_SERVER), S_OK);
      EXPECT_EQ(made->Create(CComBSTR(name), root, VARIANT_FALSE), S_OK);
      EXPECT_EQ(made->get_ID(&id), S_OK);
    } else {
      CComPtr<IHVDocument> made;
      EXPECT_EQ(made.CoCreateInstance(L"repoclient.Document", nullptr, CLSCTX_INPROC_SERVER), S_OK);
      EXPECT_EQ(made->Create(CComBSTR(name), root, nullptr, VARIANT_FALSE), S_OK);
      EXPECT_EQ(made->get_ID(&id), S_OK);
    }
    EXPECT_NE(id, 0) << name;
    return id;
  }
  // Packs the ids as a zero-based array of variants, each holding a LONG, which is the form the
  // tests pass to kSelect. An empty list gives an array of no elements.
  static CComVariant Ids(const std::vector<LONG>& ids) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(ids.size()));
    for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
      CComVariant v(ids[static_cast<size_t>(i)]);
      // SafeArrayPutElement copies the variant into the array, so `v` can be cleared at the end of
      // each round.
      SafeArrayPutElement(a, &i, &v);
    }
    CComVariant out;
    // With the type and pointer set, `out` owns the array and frees it; SafeArrayDestroy must not
    // be called on `a` as well.
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = a;
    return out;
  }

  std::string behave_ = "normal";
  std::filesystem::path database_;
  CComPtr<IPictolink> control_;
  CComPtr<IHVConnection> mine_;
  CComPtr<IHVDatabase> repository_;
};

TEST_F(SessionTest, TheClientLogsInOnceAndItsSessionNamesRepositoryAndUser) {
  CComBSTR name;
  EXPECT_EQ(control_->GetDatabaseName(&name), S_OK) << "not logged in: no name, no failure";
  EXPECT_EQ(name.m_str, nullptr);

  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK) << TakeError().description;
  EXPECT_THAT(Log(), Contains("login Main " + database_.string() + " admin flag 0"));
  // Looks through all lines logged so far, not just the login line.
  for (const std::string& line : Log()) EXPECT_THAT(line, Not(HasSubstr("pictolink-test-pw"))) << "no password kept";
  EXPECT_EQ(control_->GetDatabaseName(&name), S_OK);
  EXPECT_STREQ(name, L"Main");
  // An out parameter is overwritten without being freed, so the string of the previous call has to
  // go first.
  name.Empty();
  EXPECT_EQ(control_->GetUserName(&name), S_OK);
  EXPECT_STREQ(name, L"admin");

  // Logged in there already, in any letter case: nothing is sent.
  EXPECT_EQ(LogIn(L"MAIN", L"Admin"), S_OK);
  // S_OK alone would not tell a skipped login from a repeated one; the unchanged number of login
  // lines does.
  EXPECT_EQ(Logins(), 1u);
  // Without Mode the flag is 0, as with 1 and 2; Mode 0 sends 1.
  struct Case {
    std::vector<CComVariant> args;
    const char* flag;
  } cases[] = {
      {{L"Other", database_.wstring().c_str(), L"admin", kPassword}, "flag 0"},
      {{L"Other", database_.wstring().c_str(), L"admin", kPassword, 2}, "flag 0"},
      {{L"Other", database_.wstring().c_str(), L"admin", kPassword, 0}, "flag 1"},
  };
  // The repository "Other" does not exist, so no call logs in and the next one is sent again. With
  // "Main" the control would answer by itself and leave no new line whose flag could be checked.
  // CallByName is used because it can leave Mode out.
  for (auto& c : cases) {
    EXPECT_EQ(CallByName(control_, L"Login", c.args), kRepositoryNotFound) << c.flag;
    EXPECT_THAT(Log().back(), HasSubstr(c.flag));
  }
  EXPECT_EQ(TakeError().description, L"The repository was not found.");
}

TEST_F(SessionTest, SelectedEntriesAreMatchedByTheirTypesInTheClientsSession) {
  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK);
  ASSERT_NO_FATAL_FAILURE(JoinClientSession());
  // The selection below is document, folder, document, in that order. In the table, types 1 and 2
  // match documents, 3 matches folders and 4 matches either.
  LONG d11 = NewEntry(L"eleven", false), f12 = NewEntry(L"twelve", true), d13 = NewEntry(L"thirteen", false);
  LONG shown = NewEntry(L"shown", true);
  ASSERT_EQ(CallClient(kSelect, {Ids({d11, f12, d13})}), S_OK);
  ASSERT_EQ(CallClient(kShowFolder, {CComVariant(shown)}), S_OK);
  // byType picks the method, and the two count differently. GetSelectedItemID takes the entry at
  // `index` of the whole selection and then compares its type: index 2 with type 1 meets f12, a
  // folder, and gives no result. GetSelectedItemIDByType counts matching entries alone, so the
  // same pair gives d13. For folders the first goes straight to the shown folder, while the second
  // falls back to it when the selection has no folder at that index.
  struct Case {
    const char* what;
    bool byType;
    LONG index;
    SHORT type;
    HRESULT hr;
    LONG id;
  } cases[] = {
      {"second selected is no document", false, 2, 1, kNoResult, 0},
      {"second selected, any type", false, 2, 4, S_OK, f12},
      {"first selected document", false, 1, 2, S_OK, d11},
      {"folders: the shown folder, whatever the selection", false, 5, 3, S_OK, shown},
      {"out of range", false, 4, 4, kNoResult, 0},
      {"second document", true, 2, 1, S_OK, d13},
      {"first folder", true, 1, 3, S_OK, f12},
      {"folders with -1: the shown folder", true, -1, 3, S_OK, shown},
      {"no second folder: the shown folder", true, 2, 3, S_OK, shown},
      {"no third document", true, 3, 2, kNoResult, 0},
      {"third of any type", true, 3, 4, S_OK, d13},
  };
  for (auto& c : cases) {
    // Starts at a value no case expects, so an id of 0 shows that the control wrote it on failure
    // too.
    LONG id = -1;
    HRESULT hr = c.byType ? control_->GetSelectedItemIDByType(c.index, c.type, &id)
                          : control_->GetSelectedItemID(c.index, c.type, &id);
    EXPECT_EQ(hr, c.hr) << c.what;
    EXPECT_EQ(id, c.id) << c.what;
  }
  LONG id = -1;
  // Without a client the same call ends in kNoConnection, as windows_test.cpp expects: the control
  // attaches before it looks at the type.
  EXPECT_EQ(control_->GetSelectedItemID(1, 5, &id), E_INVALIDARG) << "a type outside 1-4, with a client";
  // By name without arguments: the first selected entry of any type.
  CComVariant result;
  EXPECT_EQ(CallByName(control_, L"GetSelectedItemID", {}, &result), S_OK);
  EXPECT_EQ(result.lVal, d11);
  // No folder shown: the folder step finds nothing.
  ASSERT_EQ(CallClient(kShowFolder, {CComVariant(0)}), S_OK);
  EXPECT_EQ(control_->GetSelectedItemID(1, 3, &id), kNoResult);
  EXPECT_EQ(TakeError().description, L"Unable to find a valid result.");
}

TEST_F(SessionTest, PagesOpenAndPrintInTheClientsSessionAndLogoutEndsIt) {
  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK);
  ASSERT_NO_FATAL_FAILURE(JoinClientSession());
  LONG document = NewEntry(L"to print", false);
  // The control's cloned connections come and go; the client's session stays.
  CComBSTR name;
  EXPECT_EQ(control_->GetDatabaseName(&name), S_OK);
  EXPECT_EQ(control_->ViewPage(document, 1), kNoPage) << "the document has no page 1";
  EXPECT_EQ(control_->ViewPage(4242, 0), kNoPage) << "no such document";
  // The document has no pages, yet it prints: printing opens the document itself and needs no
  // page.
  EXPECT_EQ(control_->PrintDocument(document), S_OK);
  std::vector<std::string> log = Log();
  std::string id = std::to_string(document);
  // ViewPage sends its page number less one, so page 1 above arrives as 0. The -1 below comes from
  // PrintDocument, which opens the document that way before it prints.
  EXPECT_THAT(log, Contains("page " + id + " 0"));
  EXPECT_THAT(log, Contains("page " + id + " -1"));
  EXPECT_THAT(log, Contains("print " + id));

  EXPECT_EQ(control_->Logout(), S_OK);
  // The first Logout ended the session, so the second has nothing to end and reports a failure.
  EXPECT_EQ(control_->Logout(), kNoLogout);
  EXPECT_EQ(TakeError().description, L"Could not log out from the repository.");
  name.Empty();
  EXPECT_EQ(control_->GetDatabaseName(&name), S_OK);
  EXPECT_EQ(name.m_str, nullptr);
  // Page 0 opens the document while logged in, as the printing test below shows, so the failure
  // here comes from the ended session.
  EXPECT_EQ(control_->ViewPage(document, 0), kNoPage);
}

TEST_F(SessionTest, ASearchInTheClientGivesTheIdsOfItsResults) {
  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK);
  ASSERT_NO_FATAL_FAILURE(JoinClientSession());
  LONG pie = NewEntry(L"apple pie", false), tart = NewEntry(L"apple tart", false), banana = NewEntry(L"banana", false);
  // Clears this thread's error object, so that an error left by the setup cannot be taken for a
  // message of the search.
  SetErrorInfo(0, nullptr);
  ASSERT_EQ(control_->Search(CComBSTR(L"apple"), 1), S_OK);
  EXPECT_EQ(TakeError().description, L"") << "hits: no message";
  // A set, because the order of the rows is not part of what is tested. Were both rows to give the
  // same id, the set would hold one element and the comparison would fail.
  std::set<LONG> found;
  for (LONG row = 1; row <= 2; ++row) {
    LONG id = 0;
    EXPECT_EQ(control_->GetResultID(row, &id), S_OK) << row;
    found.insert(id);
  }
  EXPECT_EQ(found, (std::set<LONG>{pie, tart}));
  LONG id = -1;
  EXPECT_EQ(control_->GetResultID(3, &id), kNoResult) << "past the last row";
  EXPECT_EQ(id, 0);
  // A second search replaces what every later GetResultID reads.
  ASSERT_EQ(control_->Search(CComBSTR(L"banana"), 4), S_OK);
  EXPECT_EQ(control_->GetResultID(1, &id), S_OK);
  EXPECT_EQ(id, banana);
  // The first search had a row 2, so this shows that its rows are gone and not just partly
  // overwritten.
  EXPECT_EQ(control_->GetResultID(2, &id), kNoResult);
  // Nothing found: success, message 114, and no result.
  ASSERT_EQ(control_->Search(CComBSTR(L"cherry"), 1), S_OK);
  EXPECT_EQ(TakeError().description, L"No match found.");
  EXPECT_EQ(control_->GetResultID(1, &id), kNoResult);
}

// A client whose document opens without a document window cannot print
// it: that is a failure, not a success.
class WithoutDocumentWindow : public SessionTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which starts the client with this value.
    behave_ = "no-document-window";
    SessionTest::SetUp();
  }
};

TEST_F(WithoutDocumentWindow, PrintingFailsWhenNothingCanPrint) {
  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK);
  ASSERT_NO_FATAL_FAILURE(JoinClientSession());
  LONG document = NewEntry(L"unprintable", false);
  // Opening succeeds, so the failure that follows belongs to the printing step and is
  // kGenericError instead of kNoPage.
  EXPECT_EQ(control_->ViewPage(document, 0), S_OK);
  EXPECT_EQ(control_->PrintDocument(document), kGenericError);
  EXPECT_EQ(TakeError().description, L"Generic error.");
  EXPECT_THAT(Log(), Not(Contains("print " + std::to_string(document))));
}

TEST_F(SessionTest, SearchModesReachTheClientAndAnEmptySearchLeavesNoResult) {
  ASSERT_EQ(LogIn(L"Main", L"admin"), S_OK);
  struct Case {
    LONG mode;
    const char* sent;
  } cases[] = {{1, "mode 0"}, {2, "mode 1"}, {3, "mode 2"}, {4, "mode 3"}, {5, "mode 100"}};
  // Modes 1 to 4 are sent less one and 5 is sent as 100. The repository is empty, so each search
  // succeeds without a hit.
  for (auto& c : cases) {
    EXPECT_EQ(control_->Search(CComBSTR(L"needle"), c.mode), S_OK);
    EXPECT_EQ(Log().back(), std::string("search needle ") + c.sent);
  }
  // Mode left out counts as 1 and is therefore sent as 0.
  EXPECT_EQ(CallByName(control_, L"Search", {CComVariant(L"hay")}), S_OK);
  EXPECT_EQ(Log().back(), "search hay mode 0");
  EXPECT_EQ(TakeError().description, L"No match found.");
  LONG id = -1;
  EXPECT_EQ(control_->GetResultID(1, &id), kNoResult);
  EXPECT_EQ(id, 0);
}

}  // namespace
}  // namespace pictolink::test
