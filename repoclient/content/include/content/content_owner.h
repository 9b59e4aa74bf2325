// ContentOwner: the document or stored document version whose content an
// object describes (electronic file, pages, page statistics).  Exactly one
// of the two is set once the owner is filled.
//
// A document is reached through IHVDocument (its FullPath names the entry
// URL; its lock object is shared with the content objects).  A version is
// any other object; it is asked for "EntryID" and "VersionNumber" by name
// through its IDispatch, so that the version classes need not be known
// here, and its URL is "/+HV/version/<entry id>/<version number>".
//
// Errors: thrown HRESULTs (a failing member's code with its description).
// Thread safety: none of its own; one owner per content object.
#pragma once

#include "atlbase.h"
#include "atlcom.h"
#include "protocol/object_base.h"
#include "wire/http_url.h"
#include "repoclient.h"

namespace repoclient::content {

class ContentOwner {
 public:
  // A document when `owner` answers IHVDocument, else a version; null
  // leaves the owner empty.
  void Set(IDispatch* owner);
  void Clear();

  bool empty() const { return !document_ && !version_; }
  bool isVersion() const { return !document_ && version_; }
  IHVDocument* document() const { return document_; }
  IDispatch* version() const { return version_; }
  // The document's or the version's IDispatch (null when empty).
  IDispatch* dispatch() const;

  // The owner's URL: the entry URL of the document's FullPath, or the
  // version path; 0x80040304 when empty.
  HttpUrlHvso Url() const;
  // The entry id (document ID, version EntryID) and version number (0 for
  // a document); 0x80040304 when empty.
  LONG EntryId() const;
  LONG VersionNumber() const;
  // The document's lock object (null for a version or when it has none;
  // a failure of the document's HVSOLock is not reported).
  CComPtr<IHVLock> DocumentLock() const;

 private:
  CComPtr<IHVDocument> document_;
  CComPtr<IDispatch> version_;
};

// A new content object T (a class on the entry-lock mixin with an owner
// slot `owner_` and a default interface I) for `owner`: it takes the
// creator's connection and the document's lock object; `dispatch` holds
// the caller's reference.
template <class T, class I>
CComObject<T>* MakeOwnedObject(IHVObjectImpl& creator, IDispatch* owner, CComPtr<IDispatch>& dispatch) {
  CComObject<T>* object = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&object);
  if (FAILED(hr)) throw hr;
  dispatch = static_cast<I*>(object);
  object->InheritConnection(creator);
  object->owner_.Set(owner);
  if (object->owner_.document()) object->put_HVSOLock(object->owner_.DocumentLock());
  return object;
}

// A long property of `object` read by name through IDispatch; a failure
// is thrown.
LONG GetLongByName(IDispatch* object, const wchar_t* name);

// "/+HV/version/<entry id>/<version number>".
HttpUrlHvso VersionUrl(LONG entryId, LONG versionNumber);

// Adds "If" = "(token)" when `lock` is attached and holds a token.
void AddLockTokenHeader(IHVLock* lock, PropVal::List& headers);

// The body of a "PROPPATCH": "D:propertyupdate" / "D:set" / "D:prop"
// holding the second change list as elements and the first as properties.
// `rename` maps an id of the second list to the id it is written under.
std::shared_ptr<PropVal> PropertyUpdateBody(const IHVObjectImpl::ListPtr& first,
                                            const IHVObjectImpl::ListPtr& second,
                                            ULONG (*rename)(ULONG id) = nullptr);

}  // namespace repoclient::content
