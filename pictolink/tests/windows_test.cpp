// The control's members that work on the client's windows and its
// automation object, against the stand-in client started by the test:
// open, close, scan window, printing, a window's text, and what every
// attaching member does when no client runs or the client misbehaves.
#include <functional>

#include "control_fixture.h"
#include "desktopclient/contract.h"
#include "oleauto.h"

namespace pictolink::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

TEST_F(ControlTest, ItsIdentityAndErrorSupport) {
  CComPtr<IPictolink> control = NewControl();
  ASSERT_TRUE(control);
  CComQIPtr<ISupportErrorInfo> support(control);
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IPictolink), S_OK);
  // S_FALSE is the interface's way to say no; it is a success code, so a check with SUCCEEDED
  // would miss the difference.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  CComQIPtr<IPersistStreamInit> persist(control);
  ASSERT_TRUE(persist);
  CLSID clsid{};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Pictolink);
  // The members by name, with the dispids hosts call them by.
  const wchar_t* names[] = {L"LoadHalvorn",       L"Login",           L"Logout",        L"UnloadHalvorn",
                            L"Search",            L"ViewPage",        L"ShowScanWindow", L"GetResultID",
                            L"GetSelectedItemID", L"GetDatabaseName", L"GetUserName",   L"IsHalvornOpen",
                            L"GetWindowValue",    L"PrintDocument",   L"GetSelectedItemIDByType"};
  // Dispids start at 1 and the array at 0, so the name at index n - 1 must have dispid n: Login at
  // index 1 has 2, PrintDocument at index 13 has 14. Hosts that bound to these numbers early break
  // if a member is renumbered, so a new member belongs at the end.
  for (DISPID expected = 1; expected <= 15; ++expected) {
    LPOLESTR name = const_cast<LPOLESTR>(names[expected - 1]);
    DISPID id = 0;
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK) << expected;
    EXPECT_EQ(id, expected);
  }
  // The ProgID with its version must create the control as well; the next test expects the same
  // string as the source of its errors.
  CComPtr<IPictolink> versioned;
  EXPECT_EQ(versioned.CoCreateInstance(L"Halvorn.Pictolink80.1", nullptr, CLSCTX_INPROC_SERVER), S_OK);
}

TEST_F(ControlTest, WithoutAClientTheWindowMembersSayWhatIsMissing) {
  CComPtr<IPictolink> control = NewControl();
  // Starts as the opposite of the expected answer, so the check fails if the control leaves it
  // untouched.
  VARIANT_BOOL open = VARIANT_TRUE;
  EXPECT_EQ(control->IsHalvornOpen(&open), S_OK);
  EXPECT_EQ(open, VARIANT_FALSE);
  // A null out pointer is accepted here, unlike in GetResultID and the selection members, which
  // answer E_INVALIDARG.
  EXPECT_EQ(control->IsHalvornOpen(nullptr), S_OK);
  // UnloadHalvorn and ShowScanWindow look for the client's window and report kNoClient. Members
  // that need the automation object report kNoConnection instead, as the next test shows.
  EXPECT_EQ(control->UnloadHalvorn(), kNoClient);
  ErrorText error = TakeError();
  EXPECT_EQ(error.description, L"Cannot find Halvorn client.");
  EXPECT_EQ(error.source, L"Halvorn.Pictolink80.1");
  EXPECT_EQ(error.guid, IID_IPictolink);
  EXPECT_EQ(control->ShowScanWindow(0), kNoClient);
}

// Every member that reaches the automation object fails with message 104
// when no client runs; the argument checks that come first still win.
TEST_F(ControlTest, WithoutAClientEveryAttachingMemberCannotConnect) {
  CComPtr<IPictolink> control = NewControl();
  // One string serves as each text argument; its content does not matter, as no call gets as far
  // as using it.
  CComBSTR text(L"x");
  LONG id = -1;
  CComBSTR name;
  // Each call is wrapped in a function so that one loop can run them all. The lambdas capture the
  // locals above by reference, so those have to stay alive until the loops are done.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> cases = {
      {"Login", [&] { return control->Login(text, text, text, text, 1); }},
      {"Logout", [&] { return control->Logout(); }},
      {"Search", [&] { return control->Search(text, 1); }},
      {"ViewPage", [&] { return control->ViewPage(7, 1); }},
      {"PrintDocument", [&] { return control->PrintDocument(7); }},
      {"GetSelectedItemID", [&] { return control->GetSelectedItemID(1, 4, &id); }},
      {"GetSelectedItemID with a bad type", [&] { return control->GetSelectedItemID(1, 5, &id); }},
      {"GetSelectedItemIDByType", [&] { return control->GetSelectedItemIDByType(1, 4, &id); }},
      {"GetDatabaseName", [&] { return control->GetDatabaseName(&name); }},
      {"GetUserName", [&] { return control->GetUserName(&name); }},
  };
  // The error text is taken right after each call, so that it belongs to that call and not to a
  // later one.
  for (const auto& [what, call] : cases) {
    EXPECT_EQ(call(), kNoConnection) << what;
    EXPECT_EQ(TakeError().description, L"Cannot establish connection.") << what;
  }
  // No client runs here either, so E_INVALIDARG in place of kNoConnection proves that these checks
  // come before attaching. Modes 0 and 6 lie just outside the range 1 to 5, and result rows count
  // from 1. A bad type is in the list above instead, because it is checked after attaching.
  const std::vector<std::pair<const char*, std::function<HRESULT()>>> argumentFirst = {
      {"Search mode 0", [&] { return control->Search(text, 0); }},
      {"Search mode 6", [&] { return control->Search(text, 6); }},
      {"GetSelectedItemID null", [&] { return control->GetSelectedItemID(1, 4, nullptr); }},
      {"GetSelectedItemIDByType null", [&] { return control->GetSelectedItemIDByType(1, 4, nullptr); }},
      {"GetResultID 0", [&] { return control->GetResultID(0, &id); }},
      {"GetResultID null", [&] { return control->GetResultID(1, nullptr); }},
  };
  for (const auto& [what, call] : argumentFirst) EXPECT_EQ(call(), E_INVALIDARG) << what;
  // GetResultID never attaches: it has no search to read.
  EXPECT_EQ(control->GetResultID(1, &id), kNoResult);
  EXPECT_EQ(id, 0);
}

TEST_F(ControlTest, ARunningClientIsFoundAndClosedByAskingItToClose) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CComPtr<IPictolink> control = NewControl();
  // Again the opposite of the expected value, so an untouched variable is noticed.
  VARIANT_BOOL open = VARIANT_FALSE;
  EXPECT_EQ(control->IsHalvornOpen(&open), S_OK);
  EXPECT_EQ(open, VARIANT_TRUE);
  // Already running: nothing is started, whatever the install folder says.
  EXPECT_EQ(control->LoadHalvorn(VARIANT_TRUE), S_OK);
  EXPECT_EQ(control->UnloadHalvorn(), S_OK);
  // Waiting for the process to end comes before reading the log, which must hold the client's last
  // lines by then.
  EXPECT_TRUE(ClientEnded());
  // The client was asked to close (and closed itself), not told from
  // outside that its window was destroyed.
  std::vector<std::string> log = Log();
  EXPECT_THAT(log, Contains("close"));
  EXPECT_THAT(log, Contains("end"));
  // The same control object now gives the other answer, so it looks for the client on each call
  // and does not keep what it found before.
  EXPECT_EQ(control->IsHalvornOpen(&open), S_OK);
  EXPECT_EQ(open, VARIANT_FALSE);
}

TEST_F(ControlTest, TheScanWindowIsOpenedThroughTheFolderPane) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CComPtr<IPictolink> control = NewControl();
  EXPECT_EQ(control->ShowScanWindow(7), S_OK);
  // Without the argument, document 0.
  EXPECT_EQ(CallByName(control, L"ShowScanWindow", {}), S_OK);
  // Comparing the whole log also shows that the two calls caused one scan line each and nothing
  // else; the first two lines come from the client's start.
  EXPECT_EQ(Log(), (std::vector<std::string>{"start visible", "ready", "scan 7", "scan 0"}));
}

TEST_F(ControlTest, APageTheClientCannotOpenIsReportedAndNothingPrints) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CComPtr<IPictolink> control = NewControl();
  // Not logged in: the client opens nothing.
  EXPECT_EQ(control->ViewPage(7, 1), kNoPage);
  EXPECT_EQ(TakeError().description, L"Unable to open the desired page.");
  // Printing opens the document first. When that fails the result is kNoPage, the same as for
  // ViewPage, and the print step is not reached.
  EXPECT_EQ(control->PrintDocument(7), kNoPage);
  // ViewPage(7, 1) arrives as page 0 and PrintDocument(7) as page -1. No "print 7" follows.
  EXPECT_EQ(Log(), (std::vector<std::string>{"start visible", "ready", "page 7 0", "page 7 -1"}));
}

// The text of a window reached from the foreground window by a path of
// control ids: the stand-in's main window holds the folder pane (1001,
// holding 1003 "Folders") and the status line (1002, "Ready").
TEST_F(ControlTest, AWindowsTextIsReachedByItsPathOfControlIds) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CComPtr<IPictolink> control = NewControl();
  // Builds the path argument with a chosen element type, so that the cases can cover the types a
  // script or a compiled host may pass.
  auto vector = [](VARTYPE type, std::vector<LONG> ids) {
    SAFEARRAY* a = SafeArrayCreateVector(type, 0, static_cast<ULONG>(ids.size()));
    for (LONG i = 0; i < static_cast<LONG>(ids.size()); ++i) {
      // SafeArrayPutElement copies as many bytes as an element of the array has, so the pointer
      // must lead to a value of exactly that type. A LONG fits VT_I4 as it is; the others need a
      // local of their own: a variant, a 2-byte SHORT or an 8-byte double.
      if (type == VT_VARIANT) {
        CComVariant v(ids[static_cast<size_t>(i)]);
        SafeArrayPutElement(a, &i, &v);
      } else if (type == VT_I2) {
        SHORT s = static_cast<SHORT>(ids[static_cast<size_t>(i)]);
        SafeArrayPutElement(a, &i, &s);
      } else if (type == VT_R8) {
        double d = ids[static_cast<size_t>(i)];
        SafeArrayPutElement(a, &i, &d);
      } else {
        SafeArrayPutElement(a, &i, &ids[static_cast<size_t>(i)]);
      }
    }
    CComVariant v;
    // From here the variant owns the array and frees it.
    v.vt = VT_ARRAY | type;
    v.parray = a;
    return v;
  };
  // The walk starts at the foreground window and each id leads to a descendant of the window
  // reached so far, while 0 stays where it is. {1001, 0, 1003} goes to the folder pane, stays
  // there, then finds "Folders". {1001, 1002} fails because the status line is not below the
  // folder pane. The double 1002 counts as 0, so the main window's title comes back.
  struct Case {
    const char* what;
    CComVariant path;
    const wchar_t* text;  // null: no window reached
  } cases[] = {
      {"empty", vector(VT_VARIANT, {}), L"Halvorn Desktop"},
      {"zeros", vector(VT_VARIANT, {0, 0}), L"Halvorn Desktop"},
      {"one step", vector(VT_VARIANT, {1002}), L"Ready"},
      {"two steps", vector(VT_VARIANT, {1001, 1003}), L"Folders"},
      {"a descendant at any depth", vector(VT_I4, {1003}), L"Folders"},
      {"2-byte integers", vector(VT_I2, {1001, 0, 1003}), L"Folders"},
      {"second id not below the first", vector(VT_VARIANT, {1001, 1002}), nullptr},
      {"unknown id", vector(VT_I4, {4242}), nullptr},
      {"other element types count as 0", vector(VT_R8, {1002}), L"Halvorn Desktop"},
  };
  for (auto& c : cases) {
    CComBSTR text;
    // A path that leads nowhere is no failure: the call returns S_OK and the missing text alone
    // tells it.
    EXPECT_EQ(control->GetWindowValue(c.path, &text), S_OK) << c.what;
    if (c.text) {
      EXPECT_STREQ(text.m_str ? text.m_str : L"(null)", c.text) << c.what;
    } else {
      EXPECT_EQ(text.m_str, nullptr) << c.what;
    }
  }
  // By reference, and as a variant holding a reference.
  CComVariant held = vector(VT_VARIANT, {1002});
  // Plain VARIANTs that borrow: byRef points at `held`, and arrayRef at a copy of its array
  // pointer. `held` frees the array and has to outlive both calls.
  VARIANT byRef;
  byRef.vt = VT_BYREF | VT_VARIANT;
  byRef.pvarVal = &held;
  CComBSTR text;
  EXPECT_EQ(control->GetWindowValue(byRef, &text), S_OK);
  EXPECT_STREQ(text, L"Ready");
  SAFEARRAY* array = held.parray;
  VARIANT arrayRef;
  arrayRef.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  arrayRef.pparray = &array;
  // Frees the first "Ready", so that the second check cannot pass on the old text and the string
  // is not lost when the call overwrites it.
  text.Empty();
  EXPECT_EQ(control->GetWindowValue(arrayRef, &text), S_OK);
  EXPECT_STREQ(text, L"Ready");
  // A text is not taken as a path, even when it spells a valid id.
  EXPECT_EQ(control->GetWindowValue(CComVariant(L"1002"), &text), E_INVALIDARG);
  EXPECT_EQ(control->GetWindowValue(vector(VT_VARIANT, {1002}), nullptr), S_OK);
}

// Leaves all messages to Windows, whose default handling also stores the window titles that the
// next test relies on.
LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Another program's window in the foreground is not read, even where a
// path of ids would lead into it.
TEST_F(ControlTest, OnlyTheClientsOwnWindowsAreRead) {
  ASSERT_NO_FATAL_FAILURE(StartClient());
  CComPtr<IPictolink> control = NewControl();
  WNDCLASSW c{};
  c.lpfnWndProc = &PlainProc;
  c.lpszClassName = L"OtherProgram";
  ASSERT_NE(RegisterClassW(&c), 0);
  HWND other = CreateWindowExW(0, L"OtherProgram", L"secret title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // For a child window the menu parameter is its control id. 1002 is also the id of the client's
  // status line, so a search by id that did not check whose window it is would return "secret
  // field".
  CreateWindowExW(0, L"OtherProgram", L"secret field", WS_CHILD, 0, 0, 0, 0, other, reinterpret_cast<HMENU>(1002),
                  nullptr, nullptr);
  // The client is running but no longer in the foreground, which is the situation under test.
  ASSERT_TRUE(SetForegroundWindow(other));
  SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 0, 1);
  LONG index = 0, id = 1002;
  SafeArrayPutElement(a, &index, &id);
  CComVariant path;
  path.vt = VT_ARRAY | VT_I4;
  path.parray = a;
  CComBSTR text;
  EXPECT_EQ(control->GetWindowValue(path, &text), S_OK);
  EXPECT_EQ(text.m_str, nullptr);
  // An empty path asks for the foreground window's own title, so this covers the other leak:
  // "secret title" must not come back either.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
  CComVariant none;
  none.vt = VT_ARRAY | VT_I4;
  none.parray = empty;
  EXPECT_EQ(control->GetWindowValue(none, &text), S_OK);
  EXPECT_EQ(text.m_str, nullptr);
  // Destroys the child window along with its parent.
  DestroyWindow(other);
}

TEST_F(ControlTest, AClientThatAnswersGarbageGetsFailuresNotCrashes) {
  ASSERT_NO_FATAL_FAILURE(StartClient("garbage"));
  CComPtr<IPictolink> control = NewControl();
  CComBSTR text(L"x"), name;
  LONG id = -1;
  // These calls are checked with FAILED and not for one code, since which step trips over the
  // garbage is not part of the promise.
  EXPECT_TRUE(FAILED(control->Login(text, text, text, text, 1)));
  EXPECT_TRUE(FAILED(control->Logout()));
  EXPECT_TRUE(FAILED(control->ViewPage(7, 1)));
  EXPECT_TRUE(FAILED(control->Search(text, 1)));
  EXPECT_EQ(control->GetSelectedItemID(1, 4, &id), kNoResult) << "a text is no selection";
  EXPECT_EQ(id, 0);
  // Type 3 would normally fall back to the shown folder; with a garbage answer there is none to
  // fall back to.
  EXPECT_EQ(control->GetSelectedItemIDByType(1, 3, &id), kNoResult);
  // No usable connection: no repository name, and no failure either.
  EXPECT_EQ(control->GetDatabaseName(&name), S_OK);
  EXPECT_EQ(name.m_str, nullptr);
  EXPECT_EQ(control->GetUserName(&name), S_OK);
  EXPECT_EQ(name.m_str, nullptr);
}

TEST_F(ControlTest, AClientThatDiesInACallGivesAFailure) {
  ASSERT_NO_FATAL_FAILURE(StartClient("die-on-call"));
  CComPtr<IPictolink> control = NewControl();
  CComBSTR text(L"x");
  // The client process ends while the call is under way, so the control has to turn the broken
  // call into a failure code and return.
  EXPECT_TRUE(FAILED(control->Login(text, text, text, text, 1)));
  EXPECT_TRUE(ClientEnded());
  // Gone: the next call cannot attach.
  EXPECT_EQ(control->Logout(), kNoConnection);
}

TEST_F(ControlTest, AClientWithoutAnAutomationObjectCannotBeAttached) {
  ASSERT_NO_FATAL_FAILURE(StartClient("no-object"));
  CComPtr<IPictolink> control = NewControl();
  EXPECT_EQ(control->Logout(), kNoConnection);
  // The window members still work.
  EXPECT_EQ(control->ShowScanWindow(3), S_OK);
  EXPECT_THAT(Log(), Contains("scan 3"));
  // The Logout above failed before anything was sent to the client.
  EXPECT_THAT(Log(), Not(Contains("logout")));
}

}  // namespace
}  // namespace pictolink::test
