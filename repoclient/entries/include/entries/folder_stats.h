// CHVFolderStats ("repoclient.FolderStats"): the size of a folder's
// contents (its own level or its subtree), read at once with one
// "PROPFIND"; it shares the folder's lock object.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include "entries/lockable_dispatch.h"
#include "entries/wire_ids.h"

namespace repoclient {

// Holds a folder's page, entry and file size totals as plain fields behind read-only COM members.
// CreateForDispatch takes the folder and the scope, and the object-base hooks
// GetPropertiesFromServer and ReadProperty bring the numbers in. The getters share the private
// template Get, which is given a property id and the matching field.
class IHVEntryImpl;

// Built on the lock mixin and not on the entry base, so it has lock members but no name, path or
// id of its own.
class CHVFolderStats : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVFolderStats, &CLSID_HVFolderStats>,
                       public LockableDispatch<IHVFolderStats, IHVHasEntryLock>,
                       public ISupportErrorInfoImpl<&IID_IHVFolderStats, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVFOLDERSTATS)

  BEGIN_COM_MAP(CHVFolderStats)
    COM_INTERFACE_ENTRY(IHVFolderStats)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVFolderStats)
    COM_INTERFACE_ENTRY2(IHVObject, IHVFolderStats)
    COM_INTERFACE_ENTRY2(IDispatch, IHVFolderStats)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFolderStats();
  ~CHVFolderStats() override;

  // The statistics of `folder`, read before they are returned.
  static CComPtr<IDispatch> CreateForDispatch(IHVEntryImpl& folder, VARIANT_BOOL recursive);

  // object-base hooks
  bool IsIdentified() override { return IsLockHeld(); }
  ULONG GetElementId() override;
  GUID GetInterfaceId() override { return IID_IHVFolderStats; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;

  // IHVFolderStats
  HRESULT get_NumberOfPages(LONGLONG* pVal) override;
  HRESULT get_ImageFileSize(LONGLONG* pVal) override;
  HRESULT get_TextFileSize(LONGLONG* pVal) override;
  HRESULT get_ElectronicFileSize(LONGLONG* pVal) override;
  HRESULT get_LocationFileSize(LONGLONG* pVal) override;
  HRESULT get_ThumbnailFileSize(LONGLONG* pVal) override;
  HRESULT get_AttachmentFileSize(LONGLONG* pVal) override;
  HRESULT get_NumberOfDocuments(LONG* pVal) override;
  HRESULT get_NumberOfFolders(LONG* pVal) override;
  HRESULT get_NumberOfShortcuts(LONG* pVal) override;
  HRESULT get_NumberOfTemplates(LONG* pVal) override;
  HRESULT get_NumberOfElectronicFiles(LONG* pVal) override;
  HRESULT get_NumberOfImagePages(LONGLONG* pVal) override;
  HRESULT get_NumberOfTextPages(LONGLONG* pVal) override;
  HRESULT get_NumberOfIndexedEntries(LONG* pVal) override;

 private:
  // T is deduced from both result and field, so a getter's type must equal its field's: LONG* with
  // a LONGLONG field does not compile. The field comes by reference, so a value changed during the
  // call is still seen.
  template <class T>
  HRESULT Get(const char* name, T* result, ULONG id, const T& field);

  // 64 bits because totals can pass the LONG limit of 2147483647; 3 GB is already 3221225472. A 0
  // may mean unread or truly empty.
  LONGLONG pages_ = 0, imagePages_ = 0, textPages_ = 0, imageSize_ = 0, textSize_ = 0, electronicSize_ = 0,
           locationSize_ = 0, thumbnailSize_ = 0, attachmentSize_ = 0;
  LONG documents_ = 0, folders_ = 0, shortcuts_ = 0, indexed_ = 0, templates_ = 0, electronicFiles_ = 0;
  // Kept as a member because GetPropertiesFromServer has no parameter for the scope.
  VARIANT_BOOL recursive_ = VARIANT_FALSE;
};

}  // namespace repoclient
