// CHVVolumeCollection: the volume lists of a repository (all, writable,
// source volumes) and the physical volumes of a logical volume.  One
// listing request fills it with the reply's rows (children of HV:col); a
// volume object is made from a row only when that item is asked for, and
// kept for later asks.  No ProgID: only the library makes it.
//
// Thread safety: threading model "Both"; the collection machinery guards
// rows and cache (protocol/collection.h).
#pragma once

#include "protocol/collection.h"

namespace repoclient {

class CHVVolume;

class CHVVolumeCollection : public CHVCollection<PropVal> {
 public:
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

  // Dispose drops the volume objects made so far (the rows stay).
  HRESULT Dispose() override;

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  void Fill(const HttpUrlHvso& url);
};

}  // namespace repoclient
