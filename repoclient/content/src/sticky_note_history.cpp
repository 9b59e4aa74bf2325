/*
 * Fetches the revision history of one sticky note and presents each row of the reply as a revision
 * object. Init must run first: it sends the request with the note's session and stores the reply's
 * children as rows, which instantiateChild turns into revisions. A revision takes its fields from
 * its row and keeps a link to the repository but no session. Only the user name needs a further
 * lookup, made when it is first asked for.
 */
#include "content/sticky_note_history.h"

#include "content/annotation.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient::content {

namespace {

constexpr ULONG kIdRevisionHistory = 100711, kIdRevision = 100712, kIdTimestamp = 100713, kIdSid = 100714,
                kIdText = 100034;

// The old value goes first, so a value that is null or not a string leaves the field empty.
void AssignText(CComBSTR& field, const VARIANT& value) {
  field.Empty();
  if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
    field.Attach(SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)));
    if (!field) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
}

// The caller has to pass a valid pointer, which the getters check beforehand. An absent text gives
// S_OK with a null string.
HRESULT CopyText(const CComBSTR& text, BSTR* out) {
  *out = nullptr;
  if (!text) return S_OK;
  *out = SysAllocStringLen(text, text.Length());
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

// ---- CHVStickyNoteRevision ----

CHVStickyNoteRevision::CHVStickyNoteRevision() { TraceA("CHVStickyNoteRevision::CHVStickyNoteRevision"); }
CHVStickyNoteRevision::~CHVStickyNoteRevision() { TraceA("CHVStickyNoteRevision::~CHVStickyNoteRevision"); }

// The cast names one interface explicitly, and QueryInterface then adds the reference that the
// returned pointer holds.
CComPtr<IDispatch> CHVStickyNoteRevision::GetSelfDispatch() {
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(
      static_cast<IHVStickyNoteRevision*>(this)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  return dispatch;
}

// Frame shared by the getters: it traces the name, refuses an unidentified revision and turns
// exceptions from the body into an HRESULT. The getters test and clear their out pointer before
// they come here.
template <class Body>
HRESULT CHVStickyNoteRevision::Member(const char* name, Body&& body) {
  TraceA("CHVStickyNoteRevision::%s", name);
  return GuardComMethod(IID_IHVStickyNoteRevision, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return body();
  });
}

CComPtr<IDispatch> CHVStickyNoteRevision::CreateForDispatch(IHVObjectImpl& history, LONG noteId, const PropVal& row) {
  CComObject<CHVStickyNoteRevision>* object = nullptr;
  ThrowIfFailed(CComObject<CHVStickyNoteRevision>::CreateInstance(&object));
  // This first reference keeps the new object alive and releases it if a later step throws.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  // The repository object only: a revision sends nothing.
  object->InheritConnection(history);
  // Inheriting the connection may bring a session along, so it has to be cleared after that call,
  // not before.
  object->SetSession(nullptr);
  object->noteId_ = noteId;
  HRESULT hr = object->Read(row);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Takes one property of the row; false reports an id it does not know. The revision id is
// accepted, but its value is not kept. A timestamp of another type than VT_DATE becomes 0, which
// as a DATE is 30 December 1899.
bool CHVStickyNoteRevision::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdTimestamp: timestamp_ = record.value.vt == VT_DATE ? record.value.date : 0; return true;
    case kIdText: AssignText(text_, record.value); return true;
    case kIdSid: AssignText(sid_, record.value); return true;
    case kIdRevision: return true;
    default: return false;
  }
}

HRESULT CHVStickyNoteRevision::get_UserName(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_UserName", [&]() -> HRESULT {
    // The name is looked up from the SID once and kept. An empty name is not told apart from a
    // missing one, so it is looked up again on the next call.
    if (userName_.Length() == 0) {
      CComQIPtr<IHVDatabase> database(GetDatabase());
      if (!database) throw kHrNoConnectionSet;
      CComBSTR name;
      HRESULT hr = database->GetTrusteeNameFromSID(sid_, &name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      userName_.Attach(name.Detach());
    }
    return CopyText(userName_, pVal);
  });
}

HRESULT CHVStickyNoteRevision::get_SID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_SID", [&] { return CopyText(sid_, pVal); });
}

HRESULT CHVStickyNoteRevision::get_Text(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_Text", [&] { return CopyText(text_, pVal); });
}

HRESULT CHVStickyNoteRevision::get_Timestamp(DATE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_Timestamp", [&]() -> HRESULT {
    *pVal = timestamp_;
    return S_OK;
  });
}

HRESULT CHVStickyNoteRevision::get_StickyNote(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_StickyNote", [] { return S_OK; });
}

// ---- CHVStickyNoteHistory ----

CHVStickyNoteHistory::CHVStickyNoteHistory() { TraceA("CHVStickyNoteHistory::CHVStickyNoteHistory"); }
CHVStickyNoteHistory::~CHVStickyNoteHistory() { TraceA("CHVStickyNoteHistory::~CHVStickyNoteHistory"); }

// Builds the request from the path of the page's lock, the page id and the note's id, and needs
// both a lock and a session on the note. The database is optional here, but a revision can't
// resolve user names without it.
void CHVStickyNoteHistory::Init(IHVAnnotationImpl& note) {
  TraceA("CHVStickyNoteHistory::Init");
  IHVLock* lock = note.pageLock();
  if (lock == nullptr || note.session() == nullptr) throw kHrNoConnectionSet;
  CComBSTR path;
  HRESULT hr = lock->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlEntryPath url(path.m_str ? path.m_str : L"");
  noteId_ = note.id();
  if (note.database() != nullptr) {
    hr = put_Connection(note.database());
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  }
  BSTR page = note.pageId();
  url.AddQueryParam(L"pgid", page != nullptr ? std::wstring_view(page, SysStringLen(page)) : L"");
  url.AddQueryParam(L"l", L"1");
  url.AddQueryParam(L"ann", std::to_wstring(noteId_));
  url.AddQueryParam(L"op", L"history");
  RequestContext context;
  note.session()->Send(L"GET", url, context);
  // The server's own error is raised first; otherwise it would come out as a mere kHrBadResponse
  // from the check below.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdRevisionHistory) throw kHrBadResponse;
  auto rows = std::make_shared<Rows>();
  // The rows are copied, because the reply tree belongs to the local context. A reply without
  // children gives a history of no revisions, not an error.
  if (context.tree->children) *rows = *context.tree->children;
  SetRows(std::move(rows));
}

// Makes the revision for one row; the row carries all that is needed, so its position is ignored.
CComPtr<IDispatch> CHVStickyNoteHistory::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVStickyNoteHistory::instantiateChild");
  return CHVStickyNoteRevision::CreateForDispatch(*this, noteId_, row);
}

OBJECT_ENTRY_AUTO(CLSID_HVStickyNoteRevision, CHVStickyNoteRevision)

}  // namespace repoclient::content
