// CHVEntryCollection: all entries directly inside a folder (the folder's
// GetChildren), or the entries of a user area, read with one "XREPORT"
// (every row at once, sorted by display name) and kept as reply rows; the
// entry object of a row is made when the caller first asks for it and
// kept.  No class id of its own.
//
// Paths: a row's path column gives its entry's path; otherwise a row
// that names its entry gets the folder's path and the name.  A collection
// not made from one folder (a user area's) has no path for a row without
// its path column: such a row, and a row whose name is no single path
// component (empty, ".", "..", or holding a backslash), fails with
// 0x8004030D for its own Item only.
//
// Thread safety: registered "Both"; one lock guards the rows and the
// objects made from them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVEntryCollection : public CComObjectRootEx<CComMultiThreadModel>,
                           public IDispatchImpl<IHVCollection>,
                           public IDispatchImpl<IHVObject>,
                           public ISupportErrorInfoImpl<&IID_IHVCollection>,
                           public virtual IHVObjectImpl {
 public:
  BEGIN_COM_MAP(CHVEntryCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVEntryCollection();
  ~CHVEntryCollection() override;

  // A folder's children: the folder's path and URL, no path column.
  static CComPtr<IDispatch> CreateForFolder(IHVObjectImpl& folder, IHVFolder* folderInterface);
  // Entries listed at `url` (a user area's), with the path column.
  static CComPtr<IDispatch> CreateForUrl(IHVObjectImpl& creator, const HttpUrlHvso& url, bool withPathColumn);

  void Init(IHVObjectImpl& creator, bool withPathColumn, const HttpUrlHvso& url);
  CComPtr<IDispatch> instantiateChild(size_t index);

  // IHVCollection
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, VARIANT* pVal) override;
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT Dispose() override;
  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVCollection*>(this)); }

  std::wstring folderPath;  // backslash form; empty for a user area
  bool fromFolder = false;

 private:
  std::mutex lock_;
  std::shared_ptr<PropVal::List> rows_;
  std::vector<CComPtr<IDispatch>> children_;
};

}  // namespace repoclient
