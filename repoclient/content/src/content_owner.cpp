/*
 * Lets content objects treat a document and a version alike as the object they belong to. Set asks
 * the pointer for IHVDocument and keeps it as a document or, failing that, as a version; Url,
 * EntryId and VersionNumber branch on which one is held and throw kHrNotIdentified when neither
 * is. A version's numbers are read by property name through GetLongByName. Free helpers build the
 * lock header and the property update body.
 */
#include "content/content_owner.h"

#include <string>

#include "wire/com_errors.h"
#include "content/content_ids.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"

namespace repoclient::content {

void ContentOwner::Set(IDispatch* owner) {
  // Clearing first keeps at most one of the two pointers set, even when the new owner is null.
  Clear();
  if (owner == nullptr) return;
  CComQIPtr<IHVDocument> document(owner);
  if (document) {
    document_ = document;
    return;
  }
  version_ = owner;
}

void ContentOwner::Clear() {
  document_.Release();
  version_.Release();
}

IDispatch* ContentOwner::dispatch() const {
  if (document_) return document_;
  return version_;
}

// Resolves the name to a DISPID, does a property get without arguments and converts the result to
// VT_I4, so the text "12" also comes back as 12. Failures are thrown as HRESULTs.
LONG GetLongByName(IDispatch* object, const wchar_t* name) {
  if (object == nullptr) throw kHrNotIdentified;
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) throw hr;
  DISPPARAMS none{};
  CComVariant result;
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = result.ChangeType(VT_I4);
  if (FAILED(hr)) throw hr;
  return result.lVal;
}

HttpUrlHvso VersionUrl(LONG entryId, LONG versionNumber) {
  return HttpUrlHvso((L"/+HV/version/" + std::to_wstring(entryId) + L"/" + std::to_wstring(versionNumber)).c_str());
}

void AddLockTokenHeader(IHVLock* lock, PropVal::List& headers) {
  // Without a lock or a token the header is simply left out; that is not an error here.
  if (lock == nullptr) return;
  CComBSTR token;
  if (FAILED(lock->get_Token(&token)) || token.Length() == 0) return;
  std::wstring value = L"(" + std::wstring(token.m_str) + L")";
  headers.emplace_back(kHeaderIf, CComBSTR(value.c_str()));
}

// Either list may be null. The changes of second go in ahead of those of first, and rename works
// on a copy, so the caller's list keeps its ids.
std::shared_ptr<PropVal> PropertyUpdateBody(const IHVObjectImpl::ListPtr& first,
                                            const IHVObjectImpl::ListPtr& second, ULONG (*rename)(ULONG id)) {
  auto body = std::make_shared<PropVal>(kIdPropertyUpdate, kKindElement);
  PropVal& prop = body->AddChild(PropVal(kIdSet, kKindElement)).AddChild(PropVal(kIdProp, kKindElement));
  if (second) {
    for (const PropVal& change : *second) {
      PropVal written(change);
      if (rename != nullptr) written.id = rename(written.id);
      prop.AddChild(std::move(written));
    }
  }
  if (first) {
    for (const PropVal& change : *first) prop.AddProperty(change);
  }
  return body;
}

HttpUrlHvso ContentOwner::Url() const {
  if (document_) {
    CComBSTR path;
    HRESULT hr = document_->get_FullPath(&path);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return HttpUrlEntryPath(path.m_str ? path.m_str : L"");
  }
  if (version_) return VersionUrl(GetLongByName(version_, L"EntryID"), GetLongByName(version_, L"VersionNumber"));
  throw kHrNotIdentified;
}

LONG ContentOwner::EntryId() const {
  if (document_) {
    LONG id = 0;
    HRESULT hr = document_->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return id;
  }
  if (version_) return GetLongByName(version_, L"EntryID");
  throw kHrNotIdentified;
}

LONG ContentOwner::VersionNumber() const {
  if (document_) return 0;
  if (version_) return GetLongByName(version_, L"VersionNumber");
  throw kHrNotIdentified;
}

CComPtr<IHVLock> ContentOwner::DocumentLock() const {
  CComPtr<IHVLock> lock;
  // A failed call is reported as an empty pointer, the same as no lock.
  if (document_ && FAILED(document_->get_HVSOLock(&lock))) lock.Release();
  return lock;
}

}  // namespace repoclient::content
