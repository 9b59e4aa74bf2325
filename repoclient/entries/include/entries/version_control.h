// CHVVersionControlInfo ("repoclient.VersionControlInfo"): the
// version-control state of one document (under version control, checked
// out, by whom) read with one "PROPFIND" on /+HV/entry/<id>, and the four
// changes "VERSION-CONTROL", "CHECKOUT", "CHECKIN" and "UNCHECKOUT" sent
// without a body to the same URL; the last three read the state again.
// It is the parent of the document's version history.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include "atlcom.h"
#include "entries/version_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVVersionControlInfo : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CHVVersionControlInfo, &CLSID_HVVersionControlInfo>,
                              public ISupportErrorInfoImpl<&IID_IHVVersionControlInfo, &IID_IHVObject>,
                              public IHVObjectImpl,
                              public IDispatchImpl<IHVObject>,
                              public IDispatchImpl<IHVVersionControlInfo> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVERSIONCONTROLINFO)

  BEGIN_COM_MAP(CHVVersionControlInfo)
    COM_INTERFACE_ENTRY(IHVVersionControlInfo)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVersionControlInfo)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVersionControlInfo();
  ~CHVVersionControlInfo() override;

  // The state of `document` (an IHVDocument of the library), read before
  // it is returned.
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* document);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVVersionControlInfo
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_IsVersionControlled(VARIANT_BOOL* pVal) override;
  HRESULT get_IsCheckedOut(VARIANT_BOOL* pVal) override;
  HRESULT get_VersionHistory(IDispatch** pVal) override;
  HRESULT PutUnderVersionControl() override;
  HRESULT CheckOut() override;
  HRESULT CheckIn() override;
  HRESULT UndoCheckOut() override;
  HRESULT get_CheckedOutUserName(BSTR* pVal) override;
  HRESULT get_CheckedOutUserSID(BSTR* pVal) override;
  HRESULT get_IsCheckedOutByMe(VARIANT_BOOL* pVal) override;

  // object-base hooks
  bool IsIdentified() override { return document_ != nullptr; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdReplyRow; }
  GUID GetInterfaceId() override { return IID_IHVVersionControlInfo; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool HandlePropertyError(const PropVal& record) override;
  void AfterRead() override;
  void CheckWritable() override { throw kHrActionNotPermitted; }

  // The document's id (IHVDocument::ID; a failure is thrown).
  LONG DocumentId();
  IHVDocument* document() const { return document_; }

 private:
  HRESULT Change(const char* name, const wchar_t* verb, bool readBack);
  template <class Body>
  HRESULT Getter(const char* name, Body&& body);

  CComPtr<IHVDocument> document_;
  VARIANT_BOOL versionControlled_ = VARIANT_FALSE;
  VARIANT_BOOL checkedOut_ = VARIANT_TRUE;
  CComBSTR checkedOutBy_;
  bool readCheckedIn_ = false;  // the last read found the document checked in
};

}  // namespace repoclient
