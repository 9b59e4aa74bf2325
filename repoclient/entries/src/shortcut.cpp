/*
 * Represents an entry that points at another entry, adding two facts to the common entry state:
 * the target's id and its type. Reads fill both through ReadProperty, and the getters make sure
 * they are loaded before answering. Create records the target as pending changes first and then
 * leaves the actual creation to CreateEntry.
 */
#include "entries/shortcut.h"

#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

CHVShortcut::CHVShortcut() { TraceA("CHVShortcut::CHVShortcut"); }
CHVShortcut::~CHVShortcut() { TraceA("CHVShortcut::~CHVShortcut"); }

void CHVShortcut::AddColumns(std::set<ULONG>& columns) {
  AddEntryColumns(columns);
  columns.insert(kIdColumnLinkTo);
  columns.insert(kIdColumnLinkType);
}

// The base class gets each property first, and only what it declines is looked at here. The column
// id and the entry id of a value are marked loaded together, so a value that arrived as a column
// also satisfies the getters, which ask under the entry id.
bool CHVShortcut::ReadProperty(const PropVal& r) {
  if (IHVEntryImpl::ReadProperty(r)) return true;
  // A value of any other type counts as 0 rather than failing the read.
  auto integer = [](const PropVal& v) -> LONG {
    return v.value.vt == VT_I4 || v.value.vt == VT_UI4 || v.value.vt == VT_INT ? v.value.lVal : 0;
  };
  switch (r.id) {
    case kIdColumnLinkTo:
    case kIdLinkTo:
      MarkPropertyLoaded(kIdColumnLinkTo);
      MarkPropertyLoaded(kIdLinkTo);
      targetId_ = integer(r);
      return true;
    case kIdColumnLinkType:
    case kIdLinkToType:
      MarkPropertyLoaded(kIdColumnLinkType);
      MarkPropertyLoaded(kIdLinkToType);
      targetType_ = integer(r);
      return true;
    default:
      return false;
  }
}

HRESULT CHVShortcut::get_EntryReferenced(IDispatch** pVal) {
  TraceA("CHVShortcut::get_EntryReferenced");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVShortcut, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdLinkTo);
    *pVal = LoadEntryByID(*this, targetId_, L"").Detach();
    return S_OK;
  });
}

HRESULT CHVShortcut::get_EntryReferencedType(Entry_Type* pVal) {
  TraceA("CHVShortcut::get_EntryReferencedType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = ENTRY_TYPE_FOLDER;
  return GuardComMethod(IID_IHVShortcut, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdLinkToType);
    *pVal = static_cast<Entry_Type>(targetType_);
    return S_OK;
  });
}

HRESULT CHVShortcut::Create(BSTR Name, IDispatch* ParentFolder, IDispatch* EntryReferenced, VARIANT_BOOL AutoRename) {
  TraceA("CHVShortcut::Create");
  HRESULT hr = GuardComMethod(IID_IHVShortcut, [&]() -> HRESULT {
    if (IsEntityIdentified()) throw kHrAlreadyExists;
    CComQIPtr<IHVFolder> folder(ParentFolder);
    if (!folder) throw static_cast<HRESULT>(E_INVALIDARG);
    ThrowIfFailed(put_Connection(ParentFolder));
    CComQIPtr<IHVEntry> target(EntryReferenced);
    if (!target) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    HRESULT read = target->get_ID(&id);
    if (FAILED(read)) ThrowWithCurrentDescription(read);
    PropVal link(kIdLinkTo, VT_I4);
    link.value.vt = VT_I4;
    link.value.lVal = id;
    ThrowIfFailed(RecordPropValChange(kIdLinkTo, link));
    targetId_ = id;
    PropVal pendingTarget(kIdLinkTarget, VT_I4);
    pendingTarget.value.vt = VT_I4;
    pendingTarget.value.lVal = id;
    ThrowIfFailed(RecordPropValChange(kIdLinkTarget, pendingTarget));
    return S_OK;
  });
  // CreateEntry relies on the connection and the target recorded above, so a failure there must
  // end the call before anything is created.
  if (FAILED(hr)) return hr;
  return CreateEntry(Name, ParentFolder, AutoRename);
}

OBJECT_ENTRY_AUTO(CLSID_HVShortcut, CHVShortcut)

}  // namespace repoclient
