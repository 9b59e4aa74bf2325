/*
 * Answers automation calls by dispid out of the shared client state and a repository session.
 * Invoke picks the behaviour, then Answer routes to one static method per member, which converts
 * its arguments and fills a variant that Invoke hands to the caller on success. Login sets the
 * connection and database that the search, page, folder and saved-connection members need; without
 * them those succeed with a null object or false. Shared state is touched under ClientState::mu,
 * which is not recursive, so Log, which takes it too, must be called before a method locks it.
 */
#include "client_object.h"

#include <unistd.h>

#include <atomic>
#include <cwctype>

#include "client_state.h"
#include "desktopclient/contract.h"
#include "objbase.h"
#include "oleauto.h"
#include "winuser.h"

namespace desktopclient {

namespace {

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

// A null BSTR counts as empty text; taking the stored length keeps any embedded zero characters.
std::wstring Text(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// Argument `i` (in call order) converted to `type`.
HRESULT Arg(DISPPARAMS* params, UINT i, VARTYPE type, CComVariant* out) {
  // The call carries its arguments last to first. For ShowPage(document, page) cArgs is 2, so
  // argument 0 is read from rgvarg[1] and argument 1 from rgvarg[0].
  if (!params || i >= params->cArgs) return DISP_E_BADPARAMCOUNT;
  return VariantChangeType(out, &params->rgvarg[params->cArgs - 1 - i], 0, type);
}

// The repository named `name` among those of the folder `path`.
CComPtr<IHVDatabase> FindRepository(const std::wstring& path, const std::wstring& name) {
  CComPtr<IHVApplication> application;
  if (FAILED(application.CoCreateInstance(L"repoclient.Application", nullptr, CLSCTX_INPROC_SERVER))) return nullptr;
  CComPtr<IDispatch> list;
  CComBSTR folder(path.c_str());
  if (FAILED(application->GetPocketDatabases(folder, &list)) || !list) return nullptr;
  CComQIPtr<IHVCollection> repositories(list);
  LONG count = 0;
  if (!repositories || FAILED(repositories->get_Count(&count))) return nullptr;
  // Collection items count from 1. Items that are no objects or give no name are passed over, and
  // the first name equal without regard to case wins.
  for (LONG i = 1; i <= count; ++i) {
    CComVariant item;
    if (FAILED(repositories->get_Item(i, &item)) || item.vt != VT_DISPATCH) continue;
    CComQIPtr<IHVDatabase> database(item.pdispVal);
    CComBSTR found;
    if (database && SUCCEEDED(database->get_Name(&found)) && Lower(Text(found)) == Lower(name)) return database;
  }
  return nullptr;
}

class ClientObject final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // All three interfaces share one pointer, because the client's own interface is called through
    // IDispatch::Invoke and adds no methods here.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != kClientInterfaceId) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    ClientState& s = State();
    Behaviour behaviour;
    {
      // The lock covers just this copy; the members called below lock the same mutex themselves
      // and would hang if it were still held.
      std::lock_guard<std::mutex> g(s.mu);
      behaviour = s.behaviour;
    }
    // _exit skips destructors and exit handlers, so the caller sees its server vanish in the
    // middle of a call.
    if (behaviour == Behaviour::kDieOnCall) _exit(9);
    CComVariant answer;
    HRESULT hr = behaviour == Behaviour::kGarbage ? Garbage(&answer) : Answer(id, params, &answer);
    // Detach passes ownership to the caller. On failure, or when no result is wanted, the variant
    // frees its content on leaving.
    if (SUCCEEDED(hr) && result) answer.Detach(result);
    return hr;
  }

 private:
  // Reports success with a text, so a caller that checks only the HRESULT meets a value of the
  // wrong type.
  static HRESULT Garbage(CComVariant* answer) {
    *answer = L"garbage";
    return S_OK;
  }

  static HRESULT Answer(DISPID id, DISPPARAMS* params, CComVariant* answer) {
    switch (id) {
      case kSelection:
        return Selection(answer);
      case kSerializedConnection:
        return SerializedConnection(answer);
      case kLogin:
        return Login(params, answer);
      case kLogout:
        return Logout(answer);
      case kSearch:
        return Search(params, answer);
      case kShowPage:
        return ShowPage(params, answer);
      case kShownFolder:
        return ShownFolder(answer);
      case kSelectDispid:
        return Select(params);
      case kShowFolderDispid: {
        CComVariant folder;
        HRESULT hr = Arg(params, 0, VT_I4, &folder);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> g(State().mu);
        // The id is stored unchecked and looked up when ShownFolder is asked; 0 means no folder.
        State().shownFolder = folder.lVal;
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  static HRESULT Selection(CComVariant* answer) {
    ClientState& s = State();
    // Held until the array is filled, so its size and its elements come from the same selection.
    // An empty selection gives an array of length zero.
    std::lock_guard<std::mutex> g(s.mu);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(s.selection.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(s.selection.size()); ++i) {
      CComVariant id(s.selection[static_cast<size_t>(i)]);
      SafeArrayPutElement(array, &i, &id);
    }
    answer->Clear();
    // From here the variant owns the array and will destroy it.
    answer->vt = VT_ARRAY | VT_VARIANT;
    answer->parray = array;
    return S_OK;
  }

  static HRESULT Select(DISPPARAMS* params) {
    CComVariant ids;
    if (!params || params->cArgs < 1) return DISP_E_BADPARAMCOUNT;
    // The last slot is the first argument in call order. It is read directly, not through Arg,
    // because the array must arrive as it is and gets no conversion.
    const VARIANT& v = params->rgvarg[params->cArgs - 1];
    if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray) return DISP_E_TYPEMISMATCH;
    // These starting bounds describe an empty array, for which the loop runs zero times.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(v.parray, 1, &lower);
    SafeArrayGetUBound(v.parray, 1, &upper);
    std::vector<LONG> selection;
    for (LONG i = lower; i <= upper; ++i) {
      CComVariant element, value;
      if (FAILED(SafeArrayGetElement(v.parray, &i, &element)) ||
          FAILED(VariantChangeType(&value, &element, 0, VT_I4)))
        return DISP_E_TYPEMISMATCH;
      selection.push_back(value.lVal);
    }
    // The new list replaces the old one only after every element has converted, so a bad element
    // leaves the previous selection in place.
    std::lock_guard<std::mutex> g(State().mu);
    State().selection = std::move(selection);
    return S_OK;
  }

  static HRESULT SerializedConnection(CComVariant* answer) {
    CComPtr<IHVConnection> connection;
    {
      std::lock_guard<std::mutex> g(State().mu);
      // The copy holds its own reference, so a logout on another thread cannot free the connection
      // while it is being used outside the lock.
      connection = State().connection;
    }
    answer->Clear();
    answer->vt = VT_UNKNOWN;
    answer->punkVal = nullptr;
    if (!connection) return S_OK;
    return connection->get_SerializedConnection(&answer->punkVal);
  }

  // Arguments that are missing or do not convert return an error code; a login that fails returns
  // S_OK with false. The flag is logged and otherwise has no effect.
  static HRESULT Login(DISPPARAMS* params, CComVariant* answer) {
    CComVariant repository, path, user, password, flag;
    HRESULT hr;
    if (FAILED(hr = Arg(params, 0, VT_BSTR, &repository)) || FAILED(hr = Arg(params, 1, VT_BSTR, &path)) ||
        FAILED(hr = Arg(params, 2, VT_BSTR, &user)) || FAILED(hr = Arg(params, 3, VT_BSTR, &password)) ||
        FAILED(hr = Arg(params, 4, VT_I2, &flag)))
      return hr;
    ClientState& s = State();
    s.Log(L"login " + Text(repository.bstrVal) + L" " + Text(path.bstrVal) + L" " + Text(user.bstrVal) + L" flag " +
          std::to_wstring(flag.iVal));
    {
      std::lock_guard<std::mutex> g(s.mu);
      // The old session ends before the new one is tried, so a failed login leaves the client
      // logged out.
      if (s.connection) s.connection->Terminate();
      s.connection.Release();
      s.database.Release();
    }
    *answer = false;
    CComPtr<IHVDatabase> database = FindRepository(Text(path.bstrVal), Text(repository.bstrVal));
    if (!database) return S_OK;
    CComPtr<IHVConnection> connection;
    if (FAILED(connection.CoCreateInstance(L"repoclient.Connection", nullptr, CLSCTX_INPROC_SERVER)) ||
        FAILED(connection->put_UserName(user.bstrVal)) || FAILED(connection->put_Password(password.bstrVal)) ||
        FAILED(connection->Create(database)))
      return S_OK;
    // Lookup and connecting ran without the lock. Connection and database are now stored together,
    // so other threads see both or neither.
    std::lock_guard<std::mutex> g(s.mu);
    s.connection = connection;
    s.database = database;
    *answer = true;
    return S_OK;
  }

  static HRESULT Logout(CComVariant* answer) {
    ClientState& s = State();
    s.Log(L"logout");
    std::lock_guard<std::mutex> g(s.mu);
    *answer = s.connection && SUCCEEDED(s.connection->Terminate());
    // The session is dropped even when Terminate fails; the answer is true only if there was a
    // session and it ended successfully.
    s.connection.Release();
    s.database.Release();
    return S_OK;
  }

  static HRESULT Search(DISPPARAMS* params, CComVariant* answer) {
    CComVariant text, mode;
    HRESULT hr;
    if (FAILED(hr = Arg(params, 0, VT_BSTR, &text)) || FAILED(hr = Arg(params, 1, VT_I4, &mode))) return hr;
    State().Log(L"search " + Text(text.bstrVal) + L" mode " + std::to_wstring(mode.lVal));
    // The answer is set to a null object first, so each early S_OK below reports that there is no
    // search.
    answer->Clear();
    answer->vt = VT_DISPATCH;
    answer->pdispVal = nullptr;
    CComPtr<IHVDatabase> database;
    {
      std::lock_guard<std::mutex> g(State().mu);
      database = State().database;
    }
    // Not logged in: no search.
    CComPtr<IDispatch> made;
    if (!database || FAILED(database->CreateSearch(&made)) || !made) return S_OK;
    CComQIPtr<IHVSearch> search(made);
    if (!search) return S_OK;
    // The client's modes: 1 forgives a letter, 2 asks 80 % alike; the
    // others search as written.
    Fuzzy_Type fuzzy = mode.lVal == 1 ? FUZZY_TYPE_BY_LETTER_NUM
                       : mode.lVal == 2 ? FUZZY_TYPE_BY_PERCENTAGE
                                        : FUZZY_TYPE_NONE_FUZZY;
    // Letter count and percentage are set in every mode; the fuzzy type decides which one counts.
    // Mode 2, for example, selects the percentage, 80. A failure in this chain goes back as an
    // error code, unlike the missing login above.
    if (FAILED(hr = search->put_Command(text.bstrVal)) || FAILED(hr = search->put_Fuzzy(fuzzy)) ||
        FAILED(hr = search->put_FuzzyLetterNum(1)) || FAILED(hr = search->put_FuzzyPercent(80)) ||
        FAILED(hr = search->BeginSearch(VARIANT_TRUE)))
      return hr;
    // The reference held by made moves into the answer without being counted again.
    answer->pdispVal = made.Detach();
    return S_OK;
  }

  static HRESULT ShowPage(DISPPARAMS* params, CComVariant* answer) {
    CComVariant document, page;
    HRESULT hr;
    if (FAILED(hr = Arg(params, 0, VT_I4, &document)) || FAILED(hr = Arg(params, 1, VT_I4, &page))) return hr;
    ClientState& s = State();
    s.Log(L"page " + std::to_wstring(document.lVal) + L" " + std::to_wstring(page.lVal));
    CComPtr<IHVDatabase> database;
    HWND main;
    {
      std::lock_guard<std::mutex> g(s.mu);
      database = s.database;
      main = s.main;
    }
    *answer = false;
    CComPtr<IDispatch> entry;
    if (!database || FAILED(database->GetEntryByID(document.lVal, &entry)) || !entry) return S_OK;
    CComQIPtr<IHVDocument> opened(entry);
    // Page -1 is let through without a look at the page count. Otherwise the index must lie below
    // the count: with 3 pages, 0 to 2 pass and 3 answers false.
    if (!opened || page.lVal < -1) return S_OK;
    if (page.lVal >= 0) {
      CComPtr<IDispatch> pages;
      LONG count = 0;
      if (FAILED(opened->get_Pages(&pages)) || !pages ||
          FAILED(CComQIPtr<IHVDocumentPages>(pages)->get_Count(&count)) || page.lVal >= count)
        return S_OK;
    }
    // SendMessageW returns after the window's thread has handled the message, and MainProc locks
    // mu while doing so; holding mu here would deadlock. The message carries the document id and
    // no page.
    SendMessageW(main, kOpenDocumentMessage, static_cast<WPARAM>(document.lVal), 0);
    *answer = true;
    return S_OK;
  }

  static HRESULT ShownFolder(CComVariant* answer) {
    CComPtr<IHVDatabase> database;
    LONG id = 0;
    {
      std::lock_guard<std::mutex> g(State().mu);
      database = State().database;
      id = State().shownFolder;
    }
    answer->Clear();
    answer->vt = VT_DISPATCH;
    answer->pdispVal = nullptr;
    // Without a login or a folder id the caller gets S_OK and a null object.
    if (database && id) database->GetEntryByID(id, &answer->pdispVal);
    return S_OK;
  }

  // Starts at 1, the reference that belongs to whoever created the object.
  std::atomic<ULONG> refs_{1};

 public:
  virtual ~ClientObject() = default;
};

}  // namespace

IDispatch* NewClientObject() { return new ClientObject; }

}  // namespace desktopclient
