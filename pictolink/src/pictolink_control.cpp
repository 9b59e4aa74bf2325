/*
 * Drives the running desktop client on behalf of a COM caller, through three channels: its active
 * automation object, messages to its windows, and its repository session cloned into this process.
 * Methods that call the client object first run AttachClient, which refreshes client_, and then
 * send their request through CallClient. Search keeps its result object in search_, from which
 * GetResultID later reads, so a search has to come first. Failures return as HRESULTs, many of
 * them made by Report from a message id; the HRESULTs that MatchesEntryType throws are caught in
 * the selection methods.
 */
#include "pictolink_control.h"

#include <algorithm>
#include <cwctype>

#include "client_windows.h"
#include "desktopclient/contract.h"
#include "launcher.h"
#include "ole2.h"
#include "oleauto.h"
#include "oleauto_activeobject.h"
#include "pictolink_exception.h"

namespace pictolink {

namespace {

// LoadHalvorn waits up to 23 s for the launcher to become idle, then polls 20 times with a pause
// of 1 s after each miss, so a failed start can hold the caller for about 43 s.
constexpr LONG kWaitForIdleMs = 23000;
constexpr int kAttachPolls = 20;
constexpr DWORD kPollPauseMs = 1000;

HRESULT Report(WORD id) { return CPictolinkException(id).ReportError(IID_IPictolink); }

// Case-blind equality of two names, a null string counting as empty.
bool SameName(BSTR a, BSTR b) {
  std::wstring x = a ? std::wstring(a, SysStringLen(a)) : std::wstring();
  std::wstring y = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
  };
  return lower(x) == lower(y);
}

// A variant's 32-bit value, or false when it has none.
bool LongOf(const VARIANT& v, LONG* out) {
  CComVariant copy;
  if (FAILED(VariantChangeType(&copy, &v, 0, VT_I4))) return false;
  *out = copy.lVal;
  return true;
}

void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

}  // namespace

void CPictolink::FinalRelease() {
  client_.Release();
  search_.Release();
}

HRESULT CPictolink::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_Pictolink;
  return S_OK;
}

HRESULT CPictolink::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  size->QuadPart = 0;
  return S_OK;
}

// ---- the link to the running client ----

HRESULT CPictolink::AttachClient(bool report) {
  // The old reference goes first, so a failed attach leaves client_ null instead of pointing at a
  // client that may have closed.
  client_.Release();
  CComPtr<IUnknown> active;
  HRESULT hr = GetActiveObject(desktopclient::kClientClassId, nullptr, &active);
  if (SUCCEEDED(hr) && active) {
    IDispatch* client = nullptr;
    hr = active->QueryInterface(desktopclient::kClientInterfaceId, reinterpret_cast<void**>(&client));
    if (SUCCEEDED(hr) && client) client_.Attach(client);
  }
  if (client_) return S_OK;
  // Without this, a success code that came with no object would pass for an attached client.
  if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
  return report ? Report(kIdNoConnection) : hr;
}

HRESULT CPictolink::CallClient(DISPID id, std::vector<CComVariant> args, VARTYPE want, CComVariant* result) {
  if (!client_) return E_UNEXPECTED;
  // IDispatch expects the arguments last to first; callers list them in natural order, so
  // {document, page} goes out as {page, document}.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  CComVariant out;
  EXCEPINFO exception{};
  UINT argError = 0;
  HRESULT hr = client_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &out, &exception, &argError);
  // The called object may fill in its details only on request, and the three strings then belong
  // to this side and must be freed. The scode replaces the general exception code only when it is
  // itself a failure.
  if (hr == DISP_E_EXCEPTION) {
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    if (FAILED(exception.scode)) hr = exception.scode;
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
  }
  if (FAILED(hr)) return hr;
  if (want != VT_VARIANT && out.vt != want) {
    hr = out.ChangeType(want);
    if (FAILED(hr)) return hr;
  }
  if (result) result->Attach(&out);
  return S_OK;
}

// ---- start and stop ----

HRESULT CPictolink::LoadHalvorn(VARIANT_BOOL bVisible) {
  // A client already running is enough: nothing is attached here, since the methods that need the
  // link make it themselves.
  if (FindDesktopClientWindow()) return S_OK;
  LauncherCommand command;
  try {
    command = LauncherCommandFor(GetInstallPath(), bVisible);
  } catch (const CPictolinkException& e) {
    return e.ReportError(IID_IPictolink);
  }
  if (HANDLE process = StartLauncher(command)) {
    WaitForInputIdle(process, kWaitForIdleMs);
    bool up = false;
    for (int poll = 0; poll < kAttachPolls && !up; ++poll) {
      // A window alone is not enough: the automation object must be reachable as well.
      up = FindDesktopClientWindow() && SUCCEEDED(AttachClient(false));
      if (!up) Sleep(kPollPauseMs);
    }
    // One last try after the final pause, this time without asking for the window; if that fails
    // too, the half-started client is asked to close.
    if (!up && FAILED(AttachClient(false))) UnloadHalvorn();
    CloseHandle(process);
  }
  // Also reached when the launcher did not start, so the caller gets the reported connection
  // error, or success if a client can be attached after all.
  return AttachClient(true);
}

HRESULT CPictolink::UnloadHalvorn() {
  HWND main = FindDesktopClientWindow();
  // Asked to close: the client destroys its window itself.  (A destroy
  // message posted from outside would only tell it that its window is
  // gone while it still exists.)
  if (main) PostMessageW(main, WM_CLOSE, 0, 0);
  client_.Release();
  return main ? S_OK : Report(kIdNoClient);
}

HRESULT CPictolink::IsHalvornOpen(VARIANT_BOOL* bHVOpen) {
  if (bHVOpen) *bHVOpen = FindDesktopClientWindow() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// ---- pages, scan window, printing ----

HRESULT CPictolink::ViewPage(LONG DocumentID, LONG lPage) {
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComVariant shown;
  // Callers count pages from 1 and the client is sent one less: page 1 goes out as 0, and the 0
  // that PrintDocument passes as -1.
  hr = CallClient(desktopclient::kShowPage, {CComVariant(DocumentID), CComVariant(lPage - 1)}, VT_BOOL, &shown);
  if (FAILED(hr)) return hr;
  return shown.boolVal == VARIANT_FALSE ? Report(kIdNoPage) : S_OK;
}

HRESULT CPictolink::ShowScanWindow(LONG lDocument) {
  HWND main = FindDesktopClientWindow();
  if (!main) return Report(kIdNoClient);
  HWND pane = FindDescendantByClass(main, desktopclient::kFolderPaneClass);
  if (!pane) return Report(kIdNoFolderPane);
  SendMessageW(pane, desktopclient::kScanWindowMessage, desktopclient::kScanWindowCommand, lDocument);
  return S_OK;
}

HRESULT CPictolink::PrintDocument(LONG lDocument) {
  // Showing the document comes first, because the print command goes to the document window looked
  // up afterwards.
  HRESULT hr = ViewPage(lDocument, 0);
  if (FAILED(hr)) return hr;
  HWND document = FindDescendantByClass(FindDesktopClientWindow(), desktopclient::kDocumentWindowClass);
  // Nothing can print without the document window: that is a failure,
  // not a success.
  if (!document) return Report(kIdGenericError);
  SendMessageW(document, WM_COMMAND, desktopclient::kPrintCommand, 0);
  return hr;
}

HRESULT CPictolink::GetWindowValue(VARIANT aControlID, BSTR* pbstrWindowValue) {
  const VARIANT* v = &aControlID;
  if (v->vt == (VT_BYREF | VT_VARIANT)) {
    if (!v->pvarVal) return E_INVALIDARG;
    v = v->pvarVal;
  }
  if (!(v->vt & VT_ARRAY)) return E_INVALIDARG;
  SAFEARRAY* array = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
  if (!array) return E_INVALIDARG;
  std::vector<LONG> path = ReadControlPath(array);
  // Only the desktop client's own windows are read: the foreground window
  // of any other program, and what lies below it, are not the control's
  // to look at.
  HWND client = FindDesktopClientWindow();
  // The walk starts at the foreground window, which must belong to the client's process. A miss is
  // no error: the caller gets S_OK and a null string.
  HWND window = client ? FindWindowByControlPath(GetForegroundWindow(), path, OwnerProcess(client)) : nullptr;
  if (pbstrWindowValue) {
    *pbstrWindowValue = nullptr;
    if (window) {
      std::wstring text = WindowText(window);
      *pbstrWindowValue = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!*pbstrWindowValue) return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// ---- the client's repository session ----

CComPtr<IHVDatabase> CPictolink::GetClientDatabase() {
  // Asks the client for its connection in serialized form and clones it into a connection object
  // here, whose database is returned. Any failure on the way gives null, which GetDatabaseName and
  // GetUserName treat as no session, answering S_OK with a null name.
  CComVariant serialized;
  if (FAILED(CallClient(desktopclient::kSerializedConnection, {}, VT_UNKNOWN, &serialized)) || !serialized.punkVal)
    return nullptr;
  CComPtr<IHVConnection> connection = CreateRunning<IHVConnection>(CLSID_HVConnection);
  if (!connection || FAILED(connection->CloneFromSerializedConnection(serialized.punkVal))) return nullptr;
  CComPtr<IDispatch> database;
  if (FAILED(connection->get_Database(&database)) || !database) return nullptr;
  CComPtr<IHVDatabase> out;
  database->QueryInterface(IID_IHVDatabase, reinterpret_cast<void**>(&out));
  return out;
}

// Type 4 accepts every id without asking the repository; 1 and 2 both stand for documents, 3 for
// folders. With a null database the type stays 0 and is compared as such. Throws an HRESULT when
// the entry's type cannot be read.
bool MatchesEntryType(SHORT sType, IHVDatabase* database, LONG id) {
  if (sType == 4) return true;
  LONG type = 0;
  if (database) {
    CComPtr<IHVSingleListingParams> params = CreateRunning<IHVSingleListingParams>(CLSID_HVSingleListingParams);
    if (!params) throw E_FAIL;
    ThrowIfFailed(params->AddStandardColumn(COLUMN_TYPE_ENTRYTYPE));
    CComPtr<IDispatch> listed;
    ThrowIfFailed(database->GetSingleEntryListingByID(id, params, &listed));
    CComQIPtr<IHVObjectListing> listing(listed);
    if (!listing) throw E_NOINTERFACE;
    CComVariant datum;
    ThrowIfFailed(listing->get_DatumByColType(1, COLUMN_TYPE_ENTRYTYPE, &datum));
    if (!LongOf(datum, &type)) throw DISP_E_TYPEMISMATCH;
  }
  if (sType == 1 || sType == 2) return type == ENTRY_TYPE_DOCUMENT;
  if (sType == 3) return type == ENTRY_TYPE_FOLDER;
  return true;
}

HRESULT CPictolink::GetDatabaseName(BSTR* pbstrDatabaseName) {
  if (pbstrDatabaseName) *pbstrDatabaseName = nullptr;
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComPtr<IHVDatabase> database = GetClientDatabase();
  if (!database) return S_OK;
  CComBSTR name;
  hr = database->get_Name(&name);
  if (FAILED(hr)) return hr;
  if (pbstrDatabaseName && name.Length() > 0) *pbstrDatabaseName = name.Detach();
  return S_OK;
}

HRESULT CPictolink::GetUserName(BSTR* pbstrUserName) {
  if (pbstrUserName) *pbstrUserName = nullptr;
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComPtr<IHVDatabase> database = GetClientDatabase();
  if (!database) return S_OK;
  CComPtr<IDispatch> current;
  hr = database->get_CurrentConnection(&current);
  if (FAILED(hr)) return hr;
  CComQIPtr<IHVConnection> connection(current);
  if (!connection) return E_NOINTERFACE;
  CComBSTR name;
  hr = connection->get_UserName(&name);
  if (FAILED(hr)) return hr;
  if (pbstrUserName && name.Length() > 0) *pbstrUserName = name.Detach();
  return S_OK;
}

HRESULT CPictolink::Login(BSTR bstrDatabase, BSTR bstrPath, BSTR bstrUser, BSTR bstrPassword, LONG Mode) {
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComBSTR database, user;
  // The getters succeed with a null name when there is no session, hence the length tests. A match
  // of both names, case ignored, skips the login.
  if (SUCCEEDED(GetDatabaseName(&database)) && database.Length() > 0 && SUCCEEDED(GetUserName(&user)) &&
      user.Length() > 0 && SameName(database, bstrDatabase) && SameName(user, bstrUser))
    return S_OK;
  CComVariant loggedIn;
  CComVariant flag(static_cast<SHORT>(Mode == 0 ? 1 : 0));
  hr = CallClient(desktopclient::kLogin,
                  {CComVariant(bstrDatabase), CComVariant(bstrPath), CComVariant(bstrUser), CComVariant(bstrPassword), flag},
                  VT_BOOL, &loggedIn);
  if (FAILED(hr)) return hr;
  return loggedIn.boolVal == VARIANT_FALSE ? Report(kIdRepositoryNotFound) : S_OK;
}

HRESULT CPictolink::Logout() {
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComVariant loggedOut;
  hr = CallClient(desktopclient::kLogout, {}, VT_BOOL, &loggedOut);
  if (FAILED(hr)) return hr;
  return loggedOut.boolVal == VARIANT_FALSE ? Report(kIdNoLogout) : S_OK;
}

// ---- search and results ----

HRESULT CPictolink::Search(BSTR bstrSearch, LONG lMode) {
  static constexpr LONG kModes[] = {0, 1, 2, 3, 100};
  // Modes 1 to 5 pick an entry of kModes, so 4 is sent as 3 and 5 as 100; the test keeps the index
  // in range.
  if (lMode < 1 || lMode > 5) return E_INVALIDARG;
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  CComVariant found;
  hr = CallClient(desktopclient::kSearch, {CComVariant(bstrSearch), CComVariant(kModes[lMode - 1])}, VT_DISPATCH,
                  &found);
  if (FAILED(hr)) return hr;
  // The earlier result is dropped only once the new search has succeeded. If the reply is not an
  // IHVSearch, search_ stays null and the hit count 0.
  search_.Release();
  if (found.pdispVal) found.pdispVal->QueryInterface(IID_IHVSearch, reinterpret_cast<void**>(&search_));
  LONG hits = 0;
  if (search_) {
    hr = search_->get_TotalHits(&hits);
    if (FAILED(hr)) return hr;
  }
  // Nothing found is no failure: the error object says so all the same.
  if (hits == 0) Report(kIdNoMatch);
  return S_OK;
}

HRESULT CPictolink::GetResultID(LONG nIndex, LONG* plDocumentID) {
  if (nIndex < 1 || !plDocumentID) return E_INVALIDARG;
  *plDocumentID = 0;
  if (!search_) return Report(kIdNoResult);
  CComPtr<IHVSearchListingParams> params = CreateRunning<IHVSearchListingParams>(CLSID_HVSearchListingParams);
  if (!params) return E_FAIL;
  HRESULT hr = params->AddStandardColumn(COLUMN_TYPE_ID);
  if (FAILED(hr)) return hr;
  CComPtr<IDispatch> listed;
  hr = search_->GetSearchResultListing(params, 0, &listed);
  if (FAILED(hr)) return hr;
  CComQIPtr<IHVSearchResultListing> listing(listed);
  LONG rows = 0;
  if (listing && SUCCEEDED(listing->get_RowCount(&rows)) && nIndex <= rows) {
    CComVariant datum;
    hr = listing->get_DatumByColType(nIndex, COLUMN_TYPE_ID, &datum);
    if (FAILED(hr)) return hr;
    LONG id = 0;
    if (LongOf(datum, &id)) *plDocumentID = id;
  }
  // An id of 0 stands for none, whether the index lay past the last row or the value was not a
  // number.
  return *plDocumentID ? S_OK : Report(kIdNoResult);
}

// ---- the client's selection ----

HRESULT CPictolink::BeginSelection(SHORT sType, LONG* plDocumentID) {
  // Shared opening of both selection getters. The output is cleared only after all checks pass,
  // and ShownFolderId relies on that 0 to tell whether it found a folder.
  if (!plDocumentID) return E_INVALIDARG;
  HRESULT hr = AttachClient(true);
  if (FAILED(hr)) return hr;
  if (sType < 1 || sType > 4) return E_INVALIDARG;
  *plDocumentID = 0;
  return S_OK;
}

HRESULT CPictolink::Selection(CComVariant* selection) {
  HRESULT hr = CallClient(desktopclient::kSelection, {}, VT_VARIANT, selection);
  if (FAILED(hr)) return hr;
  if (selection->vt != (VT_ARRAY | VT_VARIANT) || !selection->parray || SafeArrayGetDim(selection->parray) < 1) {
    selection->Clear();
    return Report(kIdNoResult);
  }
  return S_OK;
}

HRESULT CPictolink::ShownFolderId(LONG* plDocumentID) {
  CComVariant shown;
  if (SUCCEEDED(CallClient(desktopclient::kShownFolder, {}, VT_DISPATCH, &shown)) && shown.pdispVal) {
    CComQIPtr<IHVFolder> folder(shown.pdispVal);
    LONG id = 0;
    if (folder && SUCCEEDED(folder->get_ID(&id))) *plDocumentID = id;
  }
  return *plDocumentID ? S_OK : Report(kIdNoResult);
}

// Here nIndex counts from 1 over the whole selection, whatever the entry types: with folder 10 and
// documents 20 and 30 selected, type 1 and index 2 give 20, while index 1 gives no result. Type 3
// ignores the index and returns the folder shown.
HRESULT CPictolink::GetSelectedItemID(LONG nIndex, SHORT sType, LONG* plDocumentID) {
  HRESULT hr = BeginSelection(sType, plDocumentID);
  if (FAILED(hr)) return hr;
  if (sType == 3) return ShownFolderId(plDocumentID);
  CComVariant selection;
  hr = Selection(&selection);
  if (FAILED(hr)) return hr;
  SAFEARRAY* array = selection.parray;
  LONG upper = -1;
  SafeArrayGetUBound(array, 1, &upper);
  LONG index = nIndex - 1;
  CComVariant element;
  LONG candidate = 0;
  if (index >= 0 && index <= upper && SUCCEEDED(SafeArrayGetElement(array, &index, &element)) &&
      LongOf(element, &candidate)) {
    // A type that cannot be determined counts as no match, so the caller sees no result rather
    // than the repository's error.
    try {
      CComPtr<IHVDatabase> database = GetClientDatabase();
      if (MatchesEntryType(sType, database, candidate)) *plDocumentID = candidate;
    } catch (HRESULT) {
      *plDocumentID = 0;
    }
  }
  return *plDocumentID ? S_OK : Report(kIdNoResult);
}

// Here nIndex counts only the entries of the wanted type: with folder 10 and documents 20 and 30
// selected, type 1 and index 2 pass over 10, count down to 1 at 20 and return 30.
HRESULT CPictolink::GetSelectedItemIDByType(LONG nIndex, SHORT sType, LONG* plDocumentID) {
  HRESULT hr = BeginSelection(sType, plDocumentID);
  if (FAILED(hr)) return hr;
  if (sType == 3 && nIndex == -1) return ShownFolderId(plDocumentID);
  CComVariant selection;
  hr = Selection(&selection);
  if (FAILED(hr)) return hr;
  SAFEARRAY* array = selection.parray;
  LONG upper = -1;
  SafeArrayGetUBound(array, 1, &upper);
  // Fetched once for the whole scan, since each fetch clones the client's connection anew.
  CComPtr<IHVDatabase> database = GetClientDatabase();
  LONG count = nIndex;
  try {
    for (LONG i = 0; i <= upper; ++i) {
      CComVariant element;
      LONG value = 0;
      if (FAILED(SafeArrayGetElement(array, &i, &element)) || !LongOf(element, &value)) continue;
      if (!MatchesEntryType(sType, database, value)) continue;
      if (--count == 0) {
        *plDocumentID = value;
        break;
      }
    }
  } catch (HRESULT) {
    // The scan ends with what was found so far.
  }
  if (*plDocumentID) return S_OK;
  // For folders, a selection without enough matches falls back to the folder shown.
  return sType == 3 ? ShownFolderId(plDocumentID) : Report(kIdNoResult);
}

OBJECT_ENTRY_AUTO(CLSID_Pictolink, CPictolink)

}  // namespace pictolink
