/*
 * Adds what is particular to documents to the shared entry code: extra columns in the property
 * read, the volume, server-side indexing and the document's sub-objects. Part and ContentPart give
 * the sub-object getters one handling of pointers, identity and errors; ContentPart serves the
 * factories of DocumentParts(), which are looked up at call time and give E_NOTIMPL while unset.
 * The volume name is cached in volumeName_, filled by a property read or by put_Volume. Before the
 * document exists put_Volume only records the choice for its creation; afterwards it migrates the
 * document and reads it again.
 */
#include "entries/document.h"
#include "entries/entry_link.h"

#include "entries/plock.h"
#include "entries/version_control.h"
#include "entries/version_data.h"
#include "entries/document_parts.h"

#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient {

CHVDocument::CHVDocument() { TraceA("CHVDocument::CHVDocument"); }
CHVDocument::~CHVDocument() { TraceA("CHVDocument::~CHVDocument"); }

void CHVDocument::AddColumns(std::set<ULONG>& columns) {
  AddEntryColumns(columns);
  columns.insert(kIdColumnPropset);
  columns.insert(kIdColumnPropsetId);
  columns.insert(kIdColumnVolume);
  columns.insert(kIdColumnElecSize);
}

// The shared reader gets each value first, so only ids it does not know reach this switch. False
// tells the caller that neither of them took the value.
bool CHVDocument::ReadProperty(const PropVal& r) {
  if (IHVEntryImpl::ReadProperty(r)) return true;
  switch (r.id) {
    case kIdColumnVolume:
      if (r.value.vt != VT_BSTR) throw kHrBadResponse;
      // The value came under the column id, but get_Volume waits for kIdVolume, so that is the id
      // to mark.
      MarkPropertyLoaded(kIdVolume);
      volumeName_ = r.value.bstrVal;
      return true;
    case kIdVolume: {
      size_t at = 0;
      // In this form the volume is an element with its name as a nested property, where the column
      // form holds the name directly.
      if (!r.FindProperty(kIdName, &at) || (*r.properties)[at].value.vt != VT_BSTR) throw kHrBadResponse;
      volumeName_ = (*r.properties)[at].value.bstrVal;
      return true;
    }
    default:
      return false;
  }
}

// Identity is tested before the volume is set, because put_Volume on an existing document would
// migrate it rather than prepare a creation. CreateEntry makes the same test again for its own
// callers.
HRESULT CHVDocument::Create(BSTR Name, IDispatch* ParentFolder, IDispatch* Volume, VARIANT_BOOL AutoRename) {
  TraceA("CHVDocument::Create");
  HRESULT hr = GuardComMethod(IID_IHVDocument, [&]() -> HRESULT {
    if (IsEntityIdentified()) throw kHrAlreadyExists;
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  if (Volume != nullptr) {
    hr = put_Volume(Volume);
    if (FAILED(hr)) return hr;
  }
  return CreateEntry(Name, ParentFolder, AutoRename);
}

HRESULT CHVDocument::Index() {
  TraceA("CHVDocument::Index");
  return GuardComMethod(IID_IHVDocument, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    LONG id = 0;
    HRESULT hr = get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // For id 42 the request is a POST to /+HV/index/ with the segment "doc" and the query id=42.
    HttpUrlHvso url(L"/+HV/index/");
    url.AppendSegment(L"doc");
    url.AddQueryParam(L"id", std::to_wstring(id));
    GetSession(false)->Send(L"POST", url);
    return S_OK;
  });
}

// Clears the result before anything can fail, then runs `create` under the guard, so that the
// factory may throw. With identityRequired false, as for the persistent lock and the volume, the
// getter also works on a document not yet made.
HRESULT CHVDocument::Part(const char* name, IDispatch** pVal, bool identityRequired,
                          const std::function<CComPtr<IDispatch>()>& create) {
  TraceA("CHVDocument::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocument, [&]() -> HRESULT {
    if (identityRequired && !IsEntityIdentified()) throw kHrNotIdentified;
    if (!create) return E_NOTIMPL;
    *pVal = create().Detach();
    return S_OK;
  });
}

DocumentPartFactories& DocumentParts() {
  // A function-local static is built on first use, so code that fills the factories during static
  // initialisation does not depend on the order of the source files.
  static DocumentPartFactories factories;
  return factories;
}

// Differs from Part in two ways: identity is required in each case, and a null object from `make`
// becomes E_NOTIMPL instead of a success with a null result.
HRESULT CHVDocument::ContentPart(const char* name, IDispatch** pVal,
                                 const std::function<CComPtr<IDispatch>()>& make) {
  TraceA("CHVDocument::%s", name);
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVDocument, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    CComPtr<IDispatch> part = make();
    if (!part) return E_NOTIMPL;
    *pVal = part.Detach();
    return S_OK;
  });
}

HRESULT CHVDocument::get_ElectFile(IDispatch** pVal) {
  return ContentPart("get_ElectFile", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = DocumentParts().electFile;
    return make ? make(*this, GetSelfDispatch()) : nullptr;
  });
}
HRESULT CHVDocument::FindLinks(IDispatch** pVal) {
  return Part("FindLinks", pVal, true, [this] {
    CComBSTR path;
    HRESULT hr = get_FullPath(&path);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return FindEntryLinks(*this, path.m_str ? path.m_str : L"");
  });
}
HRESULT CHVDocument::get_VersionData(IDispatch** pVal) {
  return Part("get_VersionData", pVal, true, [this] { return CHVVersionData::CreateForDispatch(GetSelfDispatch()); });
}
HRESULT CHVDocument::get_Pages(IDispatch** pVal) {
  return ContentPart("get_Pages", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = DocumentParts().pages;
    if (!make) return nullptr;
    CComPtr<IDispatch> pages = make(*this, GetSelfDispatch(), newlyCreated_);
    // Cleared only once the factory has returned: if it throws, the next call still passes true,
    // and after a success later calls pass false.
    newlyCreated_ = false;
    return pages;
  });
}
HRESULT CHVDocument::get_PLockData(IDispatch** pVal) {
  return Part("get_PLockData", pVal, false, [this] { return CHVPLockData::CreateForDispatch(GetSelfDispatch()); });
}
HRESULT CHVDocument::get_PageStats(IDispatch** pVal) {
  return ContentPart("get_PageStats", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = DocumentParts().pageStats;
    return make ? make(*this, GetSelfDispatch()) : nullptr;
  });
}
HRESULT CHVDocument::get_VersionControlInfo(IDispatch** pVal) {
  return Part("get_VersionControlInfo", pVal, true,
              [this] { return CHVVersionControlInfo::CreateForDispatch(GetSelfDispatch()); });
}
HRESULT CHVDocument::GetAllAnnotations(LONG Type, IDispatch** pVal) {
  return ContentPart("GetAllAnnotations", pVal, [&]() -> CComPtr<IDispatch> {
    auto make = DocumentParts().annotations;
    return make ? make(*this, GetSelfDispatch(), Type) : nullptr;
  });
}
HRESULT CHVDocument::get_Volume(IDispatch** pVal) {
  return Part("get_Volume", pVal, false, [this] {
    EnsurePropertyLoaded(kIdVolume);
    return VolumeObject(volumeName_);
  });
}

// A document without identity sends nothing: the name becomes a pending change that CreateEntry
// sends as a header. An existing one is migrated at once with depth "0" and no ordinary time
// limit.
HRESULT CHVDocument::put_Volume(IDispatch* newVal) {
  TraceA("CHVDocument::put_Volume");
  return GuardComMethod(IID_IHVDocument, [&]() -> HRESULT {
    std::wstring name = VolumeNameOf(newVal);
    if (!IsEntityIdentified()) {
      // A document not yet made: the volume goes with its creation.
      ThrowIfFailed(RecordStringChange(kIdVolume, name.c_str()));
      volumeName_ = CComBSTR(static_cast<int>(name.size()), name.data());
      return S_OK;
    }
    MigrateTo(name, L"0", true);
    // The new volume's name comes with the re-read.
    HRESULT hr = Read(0);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

// Clears the result and reports E_NOTIMPL whether or not the document is identified.
HRESULT CHVDocument::get_NewSignature(IDispatch** pVal) {
  TraceA("CHVDocument::get_NewSignature");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT CHVDocument::GetAllSignatures(IDispatch** pVal) {
  TraceA("CHVDocument::GetAllSignatures");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return E_NOTIMPL;
}

// Puts the class in the ATL object map, through which the module creates it by its CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVDocument, CHVDocument)

}  // namespace repoclient
