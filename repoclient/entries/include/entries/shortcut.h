// CHVShortcut ("repoclient.Shortcut"): an entry that points to another
// entry, on the entry base; no template part.
//
// Thread safety: registered "Both"; that of the entry base.
#pragma once

#include "entries/entry_dispatch.h"

namespace repoclient {

// IHVShortcut is the one dual interface here: the COM map reaches IHVEntry, IHVLockable, IHVObject
// and IDispatch through it, so a query for any of them ends at the same base.
class CHVShortcut : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVShortcut, &CLSID_HVShortcut>,
                    public EntryDispatch<IHVShortcut>,
                    public ISupportErrorInfoImpl<&IID_IHVShortcut, &IID_IHVEntry, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSHORTCUT)

  BEGIN_COM_MAP(CHVShortcut)
    COM_INTERFACE_ENTRY(IHVShortcut)
    COM_INTERFACE_ENTRY2(IHVEntry, IHVShortcut)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVShortcut)
    COM_INTERFACE_ENTRY2(IHVObject, IHVShortcut)
    COM_INTERFACE_ENTRY2(IDispatch, IHVShortcut)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVShortcut();
  ~CHVShortcut() override;

  GUID GetInterfaceId() override { return IID_IHVShortcut; }
  Entry_Type GetEntryType() override { return ENTRY_TYPE_SHORTCUT; }
  bool IsShortcut() override { return true; }
  // `columns` is the caller's set, added to in place; an id that is already in it stays single.
  void AddColumns(std::set<ULONG>& columns) override;
  bool ReadProperty(const PropVal& record) override;

  // IHVShortcut
  HRESULT get_EntryReferenced(IDispatch** pVal) override;
  // Both objects arrive as bare IDispatch, so their kind shows only at run time. AutoRename is a
  // VARIANT_BOOL, whose true is -1, not 1.
  HRESULT Create(BSTR Name, IDispatch* ParentFolder, IDispatch* EntryReferenced, VARIANT_BOOL AutoRename) override;
  HRESULT get_EntryReferencedType(Entry_Type* pVal) override;

 private:
  LONG targetId_ = 0;
  // A plain LONG, so handing it out as an Entry_Type takes a cast.
  LONG targetType_ = 0;
};

}  // namespace repoclient
