// CHVPLockData ("repoclient.PLockData"): the persistent lock of one
// document, a write lock the repository keeps without a time-out, with its
// owner, comment and date, until an "UNLOCK" removes it.
//
// The object reads the lock with "XREPORT" on /+HV/plock/<entry id>;
// IsLocked and Comment only change fields, and Update places ("LOCK" with
// "Timeout: infinite"), comments (a second "LOCK" with the token) or
// removes ("UNLOCK") the lock, then reads it again.  Placing it gives up a
// transient lock the document's lock object holds first and hands the new
// persistent lock to that lock object afterwards (its takeover), so the
// caller keeps one usable lock.
//
// Two tests: the object is addressable when it knows its entry id (every
// read and Update need that), and the lock's state is known once a reply
// reported a lock or reported none.
//
// Thread safety: registered "Both"; no lock of its own beyond the object
// base's: one thread at a time per object.
#pragma once

#include "atlcom.h"
#include "entries/version_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

// The one-row entry listing of an entry id under listing parameters; set
// by the listings (which build on this room) when their archive is loaded.
inline CComPtr<IDispatch> (*singleEntryListingHook)(IHVObjectImpl& creator, LONG id, IDispatch* parameters) = nullptr;

class CHVPLockData : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVPLockData, &CLSID_HVPLockData>,
                     public ISupportErrorInfoImpl<&IID_IHVPLockData, &IID_IHVObject>,
                     public IHVObjectImpl,
                     public IDispatchImpl<IHVObject>,
                     public IDispatchImpl<IHVPLockData> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVPLOCKDATA)

  BEGIN_COM_MAP(CHVPLockData)
    COM_INTERFACE_ENTRY(IHVPLockData)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVPLockData)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVPLockData();
  ~CHVPLockData() override;

  // The persistent lock of `document` (an IHVDocument of the library),
  // read before it is returned; a document without a lock object fails
  // with 0x80040312.
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* document);
  // The lock of one listing row, read from the row without a request
  // (no lock object); a row without "HV:tocid" fails with 0x8004030D.
  static CComPtr<IDispatch> CreateFromListingRow(IHVObjectImpl& listing, const PropVal& row);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVPLockData
  HRESULT get_IsLocked(VARIANT_BOOL* pVal) override;
  HRESULT put_IsLocked(VARIANT_BOOL newVal) override;
  HRESULT get_IsOwnedByMe(VARIANT_BOOL* pVal) override;
  HRESULT get_Comment(BSTR* pVal) override;
  HRESULT put_Comment(BSTR newVal) override;
  HRESULT get_DateLocked(DATE* pVal) override;
  HRESULT get_OwnerName(BSTR* pVal) override;
  HRESULT get_OwnerSID(BSTR* pVal) override;
  HRESULT get_Entry(IDispatch** pVal) override;
  HRESULT get_SingleEntryListing(IDispatch* ListingParams, IDispatch** pVal) override;
  HRESULT get_EntryPath(BSTR* pVal) override;
  HRESULT get_EntryName(BSTR* pVal) override;
  HRESULT get_EntryMimetype(BSTR* pVal) override;
  HRESULT get_EntryExtension(BSTR* pVal) override;

  // object-base hooks
  bool IsIdentified() override { return entryId_ != 0; }
  ULONG GetElementId() override { return kIdPLock; }
  GUID GetInterfaceId() override { return IID_IHVPLockData; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

  // A reply reported a lock or reported none.
  bool IsStateKnown() const { return noLock_ || locked_ == VARIANT_TRUE; }

 private:
  // The token as "Lock-Token" carries it back.
  std::wstring TokenToSend() const;
  // Sends the placing "LOCK"; true when it has read the lock back
  // already (around the lock object's takeover).
  bool PlaceLock(IHVSession* session, PropVal::List& headers);

  LONG entryId_ = 0;
  VARIANT_BOOL locked_ = VARIANT_FALSE;
  CComBSTR ownerSid_;
  CComBSTR comment_;
  CComBSTR token_;
  CComBSTR entryPath_;
  CComBSTR entryName_;
  CComBSTR entryMime_;
  CComBSTR entryExtension_;
  DATE dateLocked_ = 0;
  bool changed_ = false;
  bool noLock_ = false;
  CComPtr<IHVLock> lock_;
};

}  // namespace repoclient
