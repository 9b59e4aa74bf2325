// CHVVolumeCollection: the volume lists of a repository (all, writable,
// source volumes) and the physical volumes of a logical volume.  One
// listing request fills it with the reply's rows (children of HV:col); a
// volume object is made from a row only when that item is asked for, and
// kept for later asks.  No ProgID: only the library makes it.
//
// Thread safety: threading model "Both"; one lock guards rows and cache.
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVVolume;

class CHVVolumeCollection : public CComObjectRootEx<CComMultiThreadModel>,
                            public IDispatchImpl<IHVCollection>,
                            public IDispatchImpl<IHVObject>,
                            public ISupportErrorInfoImpl<&IID_IHVCollection, &IID_IHVObject>,
                            public IHVObjectImpl {
 public:
  BEGIN_COM_MAP(CHVVolumeCollection)
    COM_INTERFACE_ENTRY(IHVCollection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  enum Kind { kAll = 0, kWritable = 1, kSource = 2 };

  CHVVolumeCollection();
  ~CHVVolumeCollection() override;

  static CComPtr<IDispatch> CreateEmpty();
  static CHVVolumeCollection* FromDispatch(IDispatch* list);

  // The volumes of the creator's repository of one kind (another value
  // counts as kAll).  Throws.
  void Init(IHVObjectImpl& creator, LONG kind);
  // The physical volumes of a logical volume.  Throws.
  void Init(CHVVolume& logicalVolume);

  // IHVCollection
  HRESULT get_Count(LONG* result) override;
  HRESULT get_Item(LONG index, VARIANT* result) override;
  HRESULT get__NewEnum(IUnknown** result) override;
  HRESULT Dispose() override;
  // IHVObject
  HRESULT get_Database(IDispatch** result) override { return IHVObjectImpl::get_Database(result); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVObjectImpl
  GUID GetInterfaceId() override { return IID_IHVCollection; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  void Fill(const HttpUrlHvso& url);
  CComPtr<IDispatch> instantiateChild(size_t index);

  std::mutex lock_;
  PropVal::List rows_;
  std::vector<CComPtr<IDispatch>> children_;
};

}  // namespace repoclient
