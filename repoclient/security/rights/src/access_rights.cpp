/*
 * Builds the access-control list of an entry or of a listing's row: a list object is created,
 * joined to its creator's connection, given a path and a secured object, and loaded before the
 * caller gets it. Reading and writing run in the shared base, which calls back here for the
 * address, the scope check, the path of an object argument and the extra parts of a write. The
 * creator that takes an entry also takes over its lock, whose token then goes out with writes.
 * That creator is entered in the part factories while this code is loaded.
 */
#include "rights/access_rights.h"

#include "entries/lock.h"
#include "entries/part_factories.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

constexpr ULONG kIdInheritsRights = 100716;
constexpr ULONG kHeaderDepth = 200051, kHeaderIf = 200052;

PropVal Header(ULONG id, const std::wstring& text) {
  PropVal h(id, kKindText);
  h.SetString(text.c_str());
  return h;
}

}  // namespace

CHVAccessRights::~CHVAccessRights() { TraceA("CHVAccessRights::~CHVAccessRights"); }

CComPtr<IDispatch> CHVAccessRights::GetSelfDispatch() { return SelfDispatch(static_cast<IHVAccessRights*>(this)); }

CComPtr<IDispatch> CHVAccessRights::CreateForDispatch(IHVHasEntryLock& entry, const std::wstring& fullPath) {
  TraceA("CHVAccessRights::CreateForDispatch");
  CComObject<CHVAccessRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessRights>::CreateInstance(&object));
  // CreateInstance leaves the reference count at zero, so this pointer takes the first reference
  // and frees the half-built object if a later step throws.
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(entry);
  object->lock_ = entry.lockObject();
  CComPtr<IDispatch> self = entry.GetSelfDispatch();
  // A path given by the caller wins; without one the entry is asked for its own. An empty answer
  // is taken as the root, so the list does not start out with an empty path.
  std::wstring path = fullPath.empty() ? object->PathOfObject(self) : fullPath;
  if (path.empty()) path = L"\\";
  object->SetObject(path, self);
  if (object->objectPath_ == L"\\") {
    // The root's own path is where logins go: its list is addressed by id.
    if (CComQIPtr<IHVEntry> root{self}) root->get_ID(&object->rootId_);
  }
  object->Load();
  return dispatch;
}

CComPtr<IDispatch> CHVAccessRights::CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path) {
  TraceA("CHVAccessRights::CreateForDispatch");
  CComObject<CHVAccessRights>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAccessRights>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  object->InheritConnection(creator);
  object->SetObject(path, creator.GetSelfDispatch());
  object->Load();
  return dispatch;
}

HttpUrlHvso CHVAccessRights::GetObjectUrl() {
  // A root id of 7 gives "/+HV/entry/7". With no positive id, as for a list below the root, the
  // address is made from the path.
  if (rootId_ > 0) return HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(rootId_)).c_str());
  return HttpUrlEntryPath(objectPath_.c_str());
}

void CHVAccessRights::CheckScope(LONG scope) {
  // The reverse of the base's rule: here zero is the value refused.
  if (scope == 0) throw kHrScopeMismatch;
}

std::wstring CHVAccessRights::PathOfObject(IDispatch* object) {
  CComQIPtr<IHVEntry> entry(object);
  // No object, or one that is not an entry, stands for the list's own path. Only a failing path
  // read throws.
  if (!entry) return objectPath_;
  CComBSTR path;
  HRESULT hr = entry->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return path.m_str ? std::wstring(path.m_str, path.Length()) : L"";
}

void CHVAccessRights::AddToWrite(PropVal& acl, PropVal::List& headers) {
  PropVal inherits(kIdInheritsRights, kKindText);
  // Sent with every write, changed or not, because the list goes out whole.
  inherits.SetString(inheritsRights_ == VARIANT_FALSE ? L"0" : L"1");
  acl.AddChild(std::move(inherits));
  headers.push_back(Header(kHeaderDepth, applyRecursively_ == VARIANT_TRUE ? L"Infinity" : L"0"));
  // The token travels in parentheses. A lock whose token is empty or cannot be read adds no
  // header.
  if (lock_) {
    CComBSTR token;
    if (SUCCEEDED(lock_->get_Token(&token)) && token.Length() > 0)
      headers.push_back(Header(kHeaderIf, L"(" + std::wstring(token.m_str, token.Length()) + L")"));
  }
}

HRESULT CHVAccessRights::RightsObject(IDispatch** pVal) {
  TraceA("CHVAccessRights::get_Object");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (object_) return object_.CopyTo(pVal);
  CComPtr<IHVDatabase> database = GetDatabase();
  if (objectPath_.empty() || !database) return E_FAIL;
  return database->GetEntryByPath(CComBSTR(objectPath_.c_str()), pVal);
}

HRESULT CHVAccessRights::put_ApplyRecursively(VARIANT_BOOL newVal) {
  TraceA("CHVAccessRights::put_ApplyRecursively");
  // Without this flag Update would find nothing to send when only the recursion was switched and
  // no entry was touched.
  if (newVal != applyRecursively_) aclChanged_ = true;
  applyRecursively_ = newVal;
  return S_OK;
}

HRESULT CHVAccessRights::get_InheritsRights(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = inheritsRights_;
  return S_OK;
}

HRESULT CHVAccessRights::put_InheritsRights(VARIANT_BOOL newVal) {
  TraceA("CHVAccessRights::put_InheritsRights");
  if (newVal != inheritsRights_) aclChanged_ = true;
  inheritsRights_ = newVal;
  return S_OK;
}

HRESULT CHVAccessRights::get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) {
  TraceA("CHVAccessRights::get_ObjectAsListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  CComPtr<IHVDatabase> database = GetDatabase();
  if (!database) return E_FAIL;
  // The id is needed only when the path is empty; then a missing object gives E_FAIL and an object
  // that is no entry E_INVALIDARG.
  if (!objectPath_.empty()) return database->GetSingleEntryListingByPath(CComBSTR(objectPath_.c_str()), Params, pVal);
  CComQIPtr<IHVEntry> entry(object_);
  if (!object_) return E_FAIL;
  if (!entry) return E_INVALIDARG;
  LONG id = 0;
  HRESULT hr = entry->get_ID(&id);
  if (FAILED(hr)) return hr;
  return database->GetSingleEntryListingByID(id, Params, pVal);
}

OBJECT_ENTRY_AUTO(CLSID_HVAccessRights, CHVAccessRights)

namespace {

// The entries' lists, installed while this code is loaded.
void InstallAccessRightsFactory() {
  PartFactories().accessRights = [](IHVHasEntryLock& entry, const std::wstring& fullPath) {
    return CHVAccessRights::CreateForDispatch(entry, fullPath);
  };
}

const bool installed = (InstallAccessRightsFactory(), true);

}  // namespace

}  // namespace repoclient
