// CHVAccessRights: the access-control list of one repository entry, on
// the list base (rights_base.h): entries with scopes, whether the entry
// inherits from its folders ("HV:inherits-rights"), a write that applies
// to the whole subtree ("Depth" "Infinity", else "0") and the entry's lock
// token ("If") while the entry holds a lock.  The root's list goes by the
// root's id ("/+HV/entry/<id>"), its path being the logins'.
//
// Thread safety: threading model "Both"; one caller thread at a time.
#pragma once

#include <string>

#include "rights/rights_base.h"

namespace repoclient {

class IHVHasEntryLock;

#define IDR_HVACCESSRIGHTS 208

class CHVAccessRights : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVAccessRights, &CLSID_HVAccessRights>,
                        public ISupportErrorInfoImpl<&IID_IHVAccessRights, &IID_IHVRights, &IID_IHVObject>,
                        public IDispatchImpl<IHVObject>,
                        public IHVRightsImpl,
                        public RightsMembers<CHVAccessRights, IHVRights>,
                        public RightsMembers<CHVAccessRights, IHVAccessRights> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVACCESSRIGHTS)

  BEGIN_COM_MAP(CHVAccessRights)
    COM_INTERFACE_ENTRY(IHVAccessRights)
    COM_INTERFACE_ENTRY(IHVRights)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAccessRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  ~CHVAccessRights() override;

  // The list of an entry, read from the server.  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVHasEntryLock& entry, const std::wstring& fullPath);
  // The list of the entry at a repository path, for an object that shows
  // the entry (a listing's row): the creator becomes the list's object.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return RightsUpdate(); }
  HRESULT put_ApplyRecursively(VARIANT_BOOL newVal) override;
  HRESULT get_InheritsRights(VARIANT_BOOL* pVal) override;
  HRESULT put_InheritsRights(VARIANT_BOOL newVal) override;
  HRESULT get_ObjectAsListing(IDispatch* Params, IDispatch** pVal) override;

  // IHVRightsImpl
  int RightsKind() const override { return 0; }
  void CheckScope(LONG scope) override;
  std::wstring PathOfObject(IDispatch* object) override;
  void AddToWrite(PropVal& acl, PropVal::List& headers) override;
  HRESULT RightsObject(IDispatch** pVal) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVAccessRights; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  CComPtr<IHVLock> lock_;
  VARIANT_BOOL applyRecursively_ = VARIANT_FALSE;
  LONG rootId_ = 0;  // the root's id: its list is read and written by id
};

}  // namespace repoclient
