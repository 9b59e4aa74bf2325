// CHVFolder ("repoclient.Folder"): a folder or record series of the
// repository, on the entry base, with its creation, name suggestions,
// statistics, filter expression and records flags.
//
// Thread safety: registered "Both"; that of the entry base.
#pragma once

#include "entries/entry_dispatch.h"

namespace repoclient {

class CHVFolder;

// The folder members whose objects the listing subsystem makes; it sets
// these when it is linked in, and until then the members answer E_NOTIMPL.
// Each gets the identified folder; failures are thrown.
struct FolderListingHooks {
  CComPtr<IDispatch> (*children)(CHVFolder& folder) = nullptr;
  CComPtr<IDispatch> (*entryListing)(CHVFolder& folder, IDispatch* parameters, LONG rowsToPreload) = nullptr;
};
extern FolderListingHooks g_folderListingHooks;

// The briefcase importer of an identified folder into a target volume (may
// be null); the briefcase room sets it when it is linked in, and until
// then ImportBriefcase answers E_NOTIMPL.  Failures are thrown.
extern CComPtr<IDispatch> (*g_folderBriefcaseImporter)(CHVFolder& folder, IDispatch* targetVolume);
// The records room's properties object of a record series (series) or a
// record folder; set by that room, which this one does not link.  Throws.
extern CComPtr<IDispatch> (*g_folderRecordsObject)(CHVFolder& folder, bool series);

class CHVFolder : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CHVFolder, &CLSID_HVFolder>,
                  public TemplateEntryDispatch<IHVFolder>,
                  public ISupportErrorInfoImpl<&IID_IHVFolder, &IID_IHVObject, &IID_IHVHasTemplate,
                                               &IID_IHVLockable, &IID_IHVEntry> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVFOLDER)

  BEGIN_COM_MAP(CHVFolder)
    COM_INTERFACE_ENTRY(IHVFolder)
    COM_INTERFACE_ENTRY2(IHVHasTemplate, IHVFolder)
    COM_INTERFACE_ENTRY2(IHVEntry, IHVFolder)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVFolder)
    COM_INTERFACE_ENTRY2(IHVObject, IHVFolder)
    COM_INTERFACE_ENTRY2(IDispatch, IHVFolder)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVFolder();
  ~CHVFolder() override;

  // IHVObjectImpl and entry hooks
  GUID GetInterfaceId() override { return IID_IHVFolder; }
  Entry_Type GetEntryType() override;
  void AddColumns(std::set<ULONG>& columns) override;
  bool ReadProperty(const PropVal& record) override;

  // IHVFolder
  HRESULT ImportBriefcase(IDispatch* TargetVolume, IDispatch** pVal) override;
  HRESULT Create(BSTR Name, IDispatch* ParentFolder, VARIANT_BOOL AutoRename) override;
  HRESULT GetNameSuggestion(BSTR Name, BSTR* pVal) override;
  HRESULT GetChildren(IDispatch** pVal) override;
  HRESULT Migrate(IDispatch* Volume, IDispatch** pVal) override;
  HRESULT get_Stats(VARIANT_BOOL Recursive, IDispatch** pVal) override;
  HRESULT GetEntryListing(IDispatch* EntryListingParams, LONG RowsToPreload, IDispatch** pVal) override;
  HRESULT get_DefaultVolume(IDispatch** pVal) override;
  HRESULT put_DefaultVolume(IDispatch* newVal) override;
  HRESULT get_FilterExpression(BSTR* pVal) override;
  HRESULT get_RecordSeriesProperties(IDispatch** pVal) override;
  HRESULT get_RecordFolderProperties(IDispatch** pVal) override;
  HRESULT CreateAsSeries(BSTR Name, BSTR Code, IDispatch* ParentFolder, VARIANT_BOOL AutoRename) override;
  HRESULT get_IsRecordFolder(VARIANT_BOOL* pVal) override;
  HRESULT get_IsRecordSeries(VARIANT_BOOL* pVal) override;
  HRESULT get_InheritFilter(VARIANT_BOOL* pVal) override;
  HRESULT SetFilterExpression(VARIANT_BOOL Inherit, VARIANT FilterExpr) override;

 private:
  HRESULT FlagTest(const char* name, LONG mask, VARIANT_BOOL* pVal);

  CComBSTR defaultVolume_;
  CComBSTR filterExpression_;
  VARIANT_BOOL inheritFilter_ = VARIANT_TRUE;
  LONG creationKind_ = 0;
};

}  // namespace repoclient
