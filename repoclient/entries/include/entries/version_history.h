// The version history of a version-controlled document and its versions:
// CHVVersionHistory ("repoclient.VersionHistory") reads the hrefs of the
// stored versions with one "PROPFIND" of "D:version-set" on
// /+HV/history/<document id> and hands out a version per href, by
// position or by label; CHVDocumentVersion ("repoclient.DocumentVersion")
// reads one version with "PROPFIND" on /+HV/version/<entry>/<number> (or,
// known only by its label, on /+HV/entry/<id> with a "Label" header) and
// moves a label onto it with "LABEL".  The history keeps the versions
// that Item hands out; such a version reaches its history only through a
// link the history cuts when it goes (it holds the history's parent, the
// version-control object, for its entry id), so that the two never hold
// each other.  A version found by label holds its history.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/collection.h"
#include "entries/version_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVVersionControlInfo;
class CHVVersionHistory;

// How a version that its history caches reaches that history without
// holding it: the history clears `history` when it is destroyed.
struct VersionHistoryLink {
  std::mutex lock;
  CHVVersionHistory* history = nullptr;
};

class CHVVersionHistory : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CHVVersionHistory, &CLSID_HVVersionHistory>,
                          public ISupportErrorInfoImpl<&IID_IHVVersionHistory, &IID_IHVObject>,
                          public IHVHasChildrenImpl<PropVal>,
                          public IDispatchImpl<IHVObject>,
                          public IDispatchImpl<IHVVersionHistory> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVVERSIONHISTORY)

  BEGIN_COM_MAP(CHVVersionHistory)
    COM_INTERFACE_ENTRY(IHVVersionHistory)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVVersionHistory)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVVersionHistory();
  ~CHVVersionHistory() override;

  // The history of the document of `owner`, read before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(CHVVersionControlInfo& owner);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVVersionHistory
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_VersionControlInfo(IDispatch** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, IDispatch** pVal) override;
  HRESULT get_VersionByLabel(BSTR Label, IDispatch** pVal) override;

  // object-base hooks
  bool IsIdentified() override { return parent_ != nullptr; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdReplyRow; }
  GUID GetInterfaceId() override { return IID_IHVVersionHistory; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void CheckWritable() override {
    if (!IsIdentified()) throw kHrNotIdentified;
  }

  // The id of the document whose history this is (thrown failures).
  LONG DocumentId();
  IHVVersionControlInfo* ControlInfo() const { return parent_; }
  const std::shared_ptr<VersionHistoryLink>& Link() const { return link_; }

 protected:
  // The version of one href row.
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  CComPtr<IHVVersionControlInfo> parent_;
  std::shared_ptr<VersionHistoryLink> link_;
};

class CHVDocumentVersion : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVDocumentVersion, &CLSID_HVDocumentVersion>,
                           public ISupportErrorInfoImpl<&IID_IHVDocumentVersion, &IID_IHVObject>,
                           public IHVObjectImpl,
                           public IDispatchImpl<IHVObject>,
                           public IDispatchImpl<IHVDocumentVersion> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVDOCUMENTVERSION)

  BEGIN_COM_MAP(CHVDocumentVersion)
    COM_INTERFACE_ENTRY(IHVDocumentVersion)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVDocumentVersion)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVDocumentVersion();
  ~CHVDocumentVersion() override;

  // Version `number` (or the version carrying `label`) of the history's
  // document, read before it is returned.
  static CComPtr<IDispatch> CreateForDispatch(CHVVersionHistory& history, LONG number);
  static CComPtr<IDispatch> CreateForDispatch(CHVVersionHistory& history, BSTR label);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVDocumentVersion
  HRESULT get_VersionHistory(IDispatch** pVal) override;
  HRESULT get_EntryID(LONG* pVal) override;
  HRESULT get_VersionNumber(LONG* pVal) override;
  HRESULT get_Label(BSTR* pVal) override;
  HRESULT put_Label(BSTR newVal) override;
  HRESULT get_Comment(BSTR* pVal) override;
  HRESULT get_CreateDate(DATE* pVal) override;
  HRESULT get_CreatorName(BSTR* pVal) override;
  HRESULT get_CreatorSID(BSTR* pVal) override;
  HRESULT get_Color(OLE_COLOR* pVal) override;
  HRESULT get_FieldData(IDispatch** pVal) override;
  HRESULT get_Template(IDispatch** pVal) override;
  HRESULT get_ElectFile(IDispatch** pVal) override;
  HRESULT get_Pages(IDispatch** pVal) override;
  HRESULT get_PageStats(IDispatch** pVal) override;
  // On no interface: the file listing of a version is not offered.
  virtual HRESULT get_FileInfoListing(VARIANT arg, IDispatch** pVal);

  // object-base hooks
  bool IsIdentified() override { return control_ != nullptr && (number_ != 0 || label_.Length() != 0); }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdReplyRow; }
  GUID GetInterfaceId() override { return IID_IHVDocumentVersion; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void CheckWritable() override {
    if (!IsIdentified()) throw kHrNotIdentified;
  }

 private:
  // held: the version keeps its history (it is not in the history's cache).
  static CComPtr<IDispatch> Make(CHVVersionHistory& history, bool held, CComObject<CHVDocumentVersion>*& object);
  LONG EntryId();
  HRESULT Part(const char* name, IDispatch** pVal);

  CComPtr<IHVVersionHistory> heldHistory_;  // a version found by label
  std::shared_ptr<VersionHistoryLink> link_;  // a version of Item
  CComPtr<IHVVersionControlInfo> control_;    // the history's parent
  LONG number_ = 0;
  CComBSTR creatorSid_;
  CComBSTR creatorName_;
  DATE created_ = 0;
  OLE_COLOR color_ = 0;
  CComBSTR comment_;
  CComBSTR label_;
  CComBSTR templateName_;
};

}  // namespace repoclient
