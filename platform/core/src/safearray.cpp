// SAFEARRAY: descriptors, data, element access, locks, Redim and Copy.
//
// Memory of a descriptor made here:
//   [Prefix: element VARTYPE, interface id, record info][SAFEARRAY][bounds 2..n]
// The prefix is read only when fFeatures says it is there (FADF_HAVEVARTYPE,
// FADF_HAVEIID, FADF_RECORD), so descriptors made elsewhere (FADF_AUTO /
// FADF_STATIC) are handled too, as far as their flags allow.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oleauto.h"
#include "variant_types.h"

namespace {
// Sits directly in front of the SAFEARRAY in the same allocation. With 8-byte pointers the fields
// take 26 bytes, and alignas(16) pads that to 32, so the descriptor behind the prefix keeps the
// 16-byte alignment of the block.
struct alignas(16) Prefix {
  // Holds one counted reference, given back in SafeArrayDestroyDescriptor. It stays null for
  // element types other than VT_RECORD.
  IRecordInfo* record;
  GUID iid;
  VARTYPE vt;
};

// Data larger than this is refused (SAFEARRAY sizes are 32-bit signed on
// Windows).
constexpr uint64_t kMaxDataBytes = 0x7FFFFFFFull;

// Plain pointer arithmetic with no check of its own. It is valid only for a descriptor allocated
// by SafeArrayAllocDescriptor, so test OwnsDescriptor first on one passed in by a caller.
Prefix* PrefixOf(SAFEARRAY* psa) {
  return reinterpret_cast<Prefix*>(reinterpret_cast<unsigned char*>(psa) - sizeof(Prefix));
}

// A descriptor with one of these flags lives in memory the caller provides and has no Prefix in
// front of it. Reading or freeing through PrefixOf would then touch unrelated memory.
bool OwnsDescriptor(const SAFEARRAY* psa) { return !(psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)); }

// Bound of dimension `dim` (1 = leftmost).
SAFEARRAYBOUND& Bound(SAFEARRAY* psa, UINT dim) { return psa->rgsabound[psa->cDims - dim]; }

// Number of elements, or UINT64_MAX past the size limit.
uint64_t CellCount(const SAFEARRAY* psa) {
  uint64_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    n *= psa->rgsabound[i].cElements;
    // Checking after each factor keeps the product in range: n is at most 2^31 - 1 before it is
    // multiplied by the next 32-bit count, so 64 bits cannot overflow.
    if (n > kMaxDataBytes) return UINT64_MAX;
  }
  return n;
}

// The result may lie above kMaxDataBytes, so callers still compare it with the limit. UINT64_MAX
// from CellCount is passed through and fails that same comparison.
uint64_t DataBytes(const SAFEARRAY* psa) {
  uint64_t n = CellCount(psa);
  if (n == UINT64_MAX) return UINT64_MAX;
  return n * psa->cbElements;
}

// Element offset (in elements) of rgIndices, dimension 1 first and fastest.
HRESULT CellOf(SAFEARRAY* psa, const LONG* rgIndices, uint64_t* cell) {
  // mult is the distance in elements between neighbours in the current dimension. For a 3 x 4
  // array with lower bounds 0, index (2, 1) gives 2 * 1 + 1 * 3 = 5.
  uint64_t at = 0, mult = 1;
  for (UINT k = 0; k < psa->cDims; ++k) {
    const SAFEARRAYBOUND& b = Bound(psa, k + 1);
    // The subtraction is done in 64 bits because an index near one end of LONG and a lower bound
    // near the other would overflow 32 bits.
    int64_t rel = int64_t(rgIndices[k]) - b.lLbound;
    if (rel < 0 || rel >= int64_t(b.cElements)) return DISP_E_BADINDEX;
    at += uint64_t(rel) * mult;
    mult *= b.cElements;
  }
  *cell = at;
  return S_OK;
}

// Null means either that the array holds no records or that its descriptor has no prefix to read
// from. Callers handling FADF_RECORD must allow for the second case.
IRecordInfo* RecordOf(SAFEARRAY* psa) {
  return (psa->fFeatures & FADF_RECORD) && OwnsDescriptor(psa) ? PrefixOf(psa)->record : nullptr;
}

// Releases the elements [from, to) and zeroes their memory.
void ClearCells(SAFEARRAY* psa, uint64_t from, uint64_t to) {
  // No data block means nothing to release, so SafeArrayDestroy also works on a descriptor whose
  // data was not allocated.
  if (!psa->pvData) return;
  auto* base = static_cast<unsigned char*>(psa->pvData);
  for (uint64_t i = from; i < to; ++i) {
    void* cell = base + i * psa->cbElements;
    if (psa->fFeatures & FADF_BSTR) {
      SysFreeString(*static_cast<BSTR*>(cell));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
      if (auto* u = *static_cast<IUnknown**>(cell)) u->Release();
    } else if (psa->fFeatures & FADF_VARIANT) {
      VariantClear(static_cast<VARIANT*>(cell));
    } else if (psa->fFeatures & FADF_RECORD) {
      if (IRecordInfo* r = RecordOf(psa)) r->RecordClear(cell);
    }
  }
  // Zeroing leaves null pointers and VT_EMPTY variants behind, so clearing the same cells again
  // releases nothing twice.
  if (to > from) std::memset(base + from * psa->cbElements, 0, (to - from) * psa->cbElements);
}

// Gives new cells [from, to) (zeroed memory) their initial record state.
void InitCells(SAFEARRAY* psa, uint64_t from, uint64_t to) {
  // For non-record arrays this returns at once, since zeroed memory is already a valid empty
  // element: a null BSTR, a null interface pointer or a VT_EMPTY variant.
  IRecordInfo* r = RecordOf(psa);
  if (!r) return;
  auto* base = static_cast<unsigned char*>(psa->pvData);
  for (uint64_t i = from; i < to; ++i) r->RecordInit(base + i * psa->cbElements);
}

// Copies one element from src to dst (dst holds nothing releasable).
HRESULT CopyCell(SAFEARRAY* psa, const void* src, void* dst) {
  // The feature flags choose the kind of copy, not the VARTYPE, so arrays without a prefix work
  // too. Strings are duplicated, interface pointers share the object with one more reference, and
  // unflagged types are copied as raw bytes.
  if (psa->fFeatures & FADF_BSTR) {
    BSTR s = *static_cast<const BSTR*>(src);
    BSTR d = nullptr;
    if (s) {
      // Copying by byte length keeps embedded nulls and odd byte counts. A null string skips this
      // and stays null instead of becoming an empty one.
      d = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
      if (!d) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(dst) = d;
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u = *static_cast<IUnknown* const*>(src);
    if (u) u->AddRef();
    *static_cast<IUnknown**>(dst) = u;
  } else if (psa->fFeatures & FADF_VARIANT) {
    // VariantCopy clears its destination first, so dst must carry a valid tag; whatever bytes the
    // caller left there would otherwise be treated as a value to release.
    VariantInit(static_cast<VARIANT*>(dst));
    return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(src));
  } else if (psa->fFeatures & FADF_RECORD) {
    IRecordInfo* r = RecordOf(psa);
    if (!r) return E_INVALIDARG;
    return r->RecordCopy(const_cast<void*>(src), dst);
  } else {
    std::memcpy(dst, src, psa->cbElements);
  }
  return S_OK;
}

// These flags later decide how cells are copied and released. VT_UNKNOWN and VT_DISPATCH also get
// FADF_HAVEIID, which lets SafeArrayGetIID and SafeArraySetIID use the prefix.
USHORT FeaturesFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEIID | FADF_HAVEVARTYPE;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEIID | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    case VT_RECORD: return FADF_RECORD | FADF_HAVEVARTYPE;
    default: return FADF_HAVEVARTYPE;
  }
}

// Shared by the four create functions. pvExtra is read as an IRecordInfo for VT_RECORD and is
// required there; for VT_UNKNOWN and VT_DISPATCH it is an optional GUID pointer, and for other
// types it is ignored.
SAFEARRAY* CreateArray(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds, PVOID pvExtra) {
  if (cDims == 0 || !bounds || !hv::detail::IsArrayElementType(vt)) return nullptr;
  ULONG size = 0;
  IRecordInfo* record = nullptr;
  if (vt == VT_RECORD) {
    record = static_cast<IRecordInfo*>(pvExtra);
    if (!record || FAILED(record->GetSize(&size)) || size == 0) return nullptr;
  } else {
    size = hv::detail::ElementSize(vt);
  }
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  psa->cbElements = size;
  // Callers list dimension 1 first, while the descriptor stores the last dimension first. For
  // three dimensions bounds[0] goes to rgsabound[2], which is where Bound looks for dimension 1.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
  Prefix* pre = PrefixOf(psa);
  if (record) {
    // The reference is taken once the descriptor exists, so the earlier returns owe no Release. It
    // must be stored before SafeArrayAllocData, whose InitCells reads it to initialise the
    // records.
    record->AddRef();
    pre->record = record;
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvExtra) {
    pre->iid = *static_cast<const GUID*>(pvExtra);
  }
  if (FAILED(SafeArrayAllocData(psa))) {
    // Frees the descriptor and also releases the record reference taken above.
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

// Adds one lock unless 65535 are already held. When the exchange fails, compare_exchange_weak
// reloads n, so the limit is tested again against the current count.
HRESULT LockArray(SAFEARRAY* psa) {
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG n = locks.load();
  do {
    if (n >= 65535) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n + 1));
  return S_OK;
}

// Refuses to go below zero, because wrapping the unsigned count would leave the array locked for
// good.
HRESULT UnlockArray(SAFEARRAY* psa) {
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG n = locks.load();
  do {
    if (n == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n - 1));
  return S_OK;
}

bool IsLocked(SAFEARRAY* psa) { return std::atomic_ref<ULONG>(psa->cLocks).load() != 0; }
}  // namespace

extern "C" HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_POINTER;
  *ppsaOut = nullptr;
  if (cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  // SAFEARRAY already contains one bound, so only cDims - 1 more are added. A two-dimensional
  // array needs the prefix, the SAFEARRAY and one extra bound.
  size_t bytes = sizeof(Prefix) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  // The zeroed block gives a null pvData, no locks, no flags and a null record, which later
  // functions rely on.
  void* block = std::calloc(1, bytes);
  if (!block) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(static_cast<unsigned char*>(block) + sizeof(Prefix));
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
  if (FAILED(hr)) return hr;
  SAFEARRAY* psa = *ppsaOut;
  psa->fFeatures = FeaturesFor(vt);
  Prefix* pre = PrefixOf(psa);
  pre->vt = vt;
  // Default interface ids; CreateArray replaces them when the caller passes its own.
  if (vt == VT_UNKNOWN) pre->iid = IID_IUnknown;
  if (vt == VT_DISPATCH) pre->iid = IID_IDispatch;
  // A record's size comes from its IRecordInfo, so cbElements stays 0 here, and SafeArrayAllocData
  // refuses the array until it is set.
  if (vt != VT_RECORD) psa->cbElements = hv::detail::ElementSize(vt);
  return S_OK;
}

extern "C" HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa || psa->cbElements == 0) return E_INVALIDARG;
  uint64_t bytes = DataBytes(psa);
  if (bytes > kMaxDataBytes) return E_INVALIDARG;
  // Never a null data pointer, even for no elements: callers pass pvData on
  // to memcpy and the like.
  psa->pvData = std::calloc(1, bytes ? bytes : 1);
  if (!psa->pvData) return E_OUTOFMEMORY;
  // bytes / cbElements is the cell count again, because DataBytes multiplied by that same size.
  InitCells(psa, 0, bytes / psa->cbElements);
  return S_OK;
}

extern "C" SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  return CreateArray(vt, cDims, rgsabound, nullptr);
}

extern "C" SAFEARRAY* SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra) {
  return CreateArray(vt, cDims, rgsabound, pvExtra);
}

extern "C" SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND b{cElements, lLbound};
  return CreateArray(vt, 1, &b, nullptr);
}

extern "C" SAFEARRAY* SafeArrayCreateVectorEx(VARTYPE vt, LONG lLbound, ULONG cElements, PVOID pvExtra) {
  SAFEARRAYBOUND b{cElements, lLbound};
  return CreateArray(vt, 1, &b, pvExtra);
}

extern "C" HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  uint64_t n = CellCount(psa);
  // An element count past the limit is not walked, so in that case the cells are not released one
  // by one.
  if (psa->pvData && n != UINT64_MAX) ClearCells(psa, 0, n);
  // Arrays with these flags keep their memory, as it did not come from calloc here. Their elements
  // have still been released and zeroed above.
  if (!(psa->fFeatures & (FADF_STATIC | FADF_AUTO | FADF_EMBEDDED))) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  if (!OwnsDescriptor(psa)) return S_OK;
  Prefix* pre = PrefixOf(psa);
  // pvData is not touched here, so the data must be destroyed first, the order SafeArrayDestroy
  // follows.
  if (pre->record) pre->record->Release();
  std::free(pre);
  return S_OK;
}

extern "C" HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  // A null array counts as already destroyed, unlike in the two functions below, which return
  // E_INVALIDARG for it.
  if (!psa) return S_OK;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  HRESULT hr = SafeArrayDestroyData(psa);
  if (FAILED(hr)) return hr;
  return SafeArrayDestroyDescriptor(psa);
}

// Returns an address inside the data block without taking a lock. The pointer becomes stale once
// the array is resized or destroyed.
extern "C" HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  *ppvData = nullptr;
  if (!psa || !rgIndices || !psa->pvData) return E_INVALIDARG;
  uint64_t cell;
  HRESULT hr = CellOf(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  *ppvData = static_cast<unsigned char*>(psa->pvData) + cell * psa->cbElements;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices || !pv) return E_INVALIDARG;
  void* cell;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  LockArray(psa);
  // The caller owns the copy. Whatever pv held before is overwritten without being released.
  hr = CopyCell(psa, cell, pv);
  UnlockArray(psa);
  return hr;
}

extern "C" HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !rgIndices) return E_INVALIDARG;
  void* cell;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  // For these types pv is the string or interface pointer itself, not the address of one. Null is
  // therefore a legal value that empties the cell, while other types need a real address.
  bool byValue = psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH);
  if (!byValue && !pv) return E_INVALIDARG;
  LockArray(psa);
  if (psa->fFeatures & FADF_BSTR) {
    BSTR s = static_cast<BSTR>(pv);
    BSTR d = s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr;
    // The new string is allocated before the old one is freed, so running out of memory leaves the
    // cell as it was.
    if (s && !d) {
      hr = E_OUTOFMEMORY;
    } else {
      SysFreeString(*static_cast<BSTR*>(cell));
      *static_cast<BSTR*>(cell) = d;
    }
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* u = static_cast<IUnknown*>(pv);
    // The new reference is taken before the old one is released. Storing the pointer a cell
    // already holds could otherwise destroy the object in between.
    if (u) u->AddRef();
    IUnknown* old = *static_cast<IUnknown**>(cell);
    *static_cast<IUnknown**>(cell) = u;
    if (old) old->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    hr = VariantCopy(static_cast<VARIANT*>(cell), static_cast<const VARIANT*>(pv));
  } else if (psa->fFeatures & FADF_RECORD) {
    IRecordInfo* r = RecordOf(psa);
    if (!r) {
      hr = E_INVALIDARG;
    } else {
      r->RecordClear(cell);
      hr = r->RecordCopy(pv, cell);
    }
  } else {
    // memmove permits pv to overlap the cell, for example when it points into this same array.
    std::memmove(cell, pv, psa->cbElements);
  }
  UnlockArray(psa);
  return hr;
}

extern "C" HRESULT SafeArrayLock(SAFEARRAY* psa) { return psa ? LockArray(psa) : E_INVALIDARG; }
extern "C" HRESULT SafeArrayUnlock(SAFEARRAY* psa) { return psa ? UnlockArray(psa) : E_INVALIDARG; }

extern "C" HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  *ppvData = nullptr;
  if (!psa) return E_INVALIDARG;
  HRESULT hr = LockArray(psa);
  // Succeeds even when pvData is null. Each successful call leaves one lock, which
  // SafeArrayUnaccessData takes off again.
  if (SUCCEEDED(hr)) *ppvData = psa->pvData;
  return hr;
}

extern "C" HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return psa ? UnlockArray(psa) : E_INVALIDARG; }

extern "C" UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
extern "C" UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

extern "C" HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!plLbound) return E_INVALIDARG;
  *plLbound = 0;
  if (!psa) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = Bound(psa, nDim).lLbound;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!plUbound) return E_INVALIDARG;
  *plUbound = 0;
  if (!psa) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = Bound(psa, nDim);
  // An empty dimension has upper bound lLbound - 1 (wrapping as on Windows).
  *plUbound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

extern "C" HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!pvt) return E_INVALIDARG;
  *pvt = VT_EMPTY;
  if (!psa) return E_INVALIDARG;
  // Records and interface arrays are recognised from flags alone. The stored tag is read only when
  // a prefix exists, and BSTR and VARIANT flags serve as the fallback for descriptors without one.
  if (psa->fFeatures & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else if (psa->fFeatures & FADF_HAVEIID) {
    *pvt = (psa->fFeatures & FADF_DISPATCH) ? VT_DISPATCH : VT_UNKNOWN;
  } else if ((psa->fFeatures & FADF_HAVEVARTYPE) && OwnsDescriptor(psa)) {
    *pvt = PrefixOf(psa)->vt;
  } else if (psa->fFeatures & FADF_BSTR) {
    *pvt = VT_BSTR;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *pvt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayGetRecordInfo(SAFEARRAY* psa, IRecordInfo** prinfo) {
  if (!prinfo) return E_INVALIDARG;
  *prinfo = nullptr;
  if (!psa || !(psa->fFeatures & FADF_RECORD)) return E_INVALIDARG;
  IRecordInfo* r = RecordOf(psa);
  if (r) r->AddRef();
  *prinfo = r;
  return S_OK;
}

extern "C" HRESULT SafeArraySetRecordInfo(SAFEARRAY* psa, IRecordInfo* prinfo) {
  if (!psa || !(psa->fFeatures & FADF_RECORD) || !OwnsDescriptor(psa)) return E_INVALIDARG;
  Prefix* pre = PrefixOf(psa);
  // Taking the new reference first keeps the object alive when prinfo is the record info already
  // stored.
  if (prinfo) prinfo->AddRef();
  if (pre->record) pre->record->Release();
  pre->record = prinfo;
  return S_OK;
}

extern "C" HRESULT SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  *pguid = GUID_NULL;
  if (!psa || !(psa->fFeatures & FADF_HAVEIID) || !OwnsDescriptor(psa)) return E_INVALIDARG;
  *pguid = PrefixOf(psa)->iid;
  return S_OK;
}

extern "C" HRESULT SafeArraySetIID(SAFEARRAY* psa, REFGUID guid) {
  if (!psa || !(psa->fFeatures & FADF_HAVEIID) || !OwnsDescriptor(psa)) return E_INVALIDARG;
  PrefixOf(psa)->iid = guid;
  return S_OK;
}

extern "C" HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
  if (!psa || !psaboundNew) return E_INVALIDARG;
  if (psa->fFeatures & FADF_FIXEDSIZE) return E_INVALIDARG;
  if (IsLocked(psa)) return DISP_E_ARRAYISLOCKED;
  // Index 0 is the last dimension, which varies slowest in memory. Resizing it adds or drops cells
  // at the end and leaves the offsets of the others unchanged.
  SAFEARRAYBOUND& last = psa->rgsabound[0];
  // Elements per index of the last dimension.
  uint64_t slice = 1;
  for (USHORT i = 1; i < psa->cDims; ++i) slice *= psa->rgsabound[i].cElements;
  // For 3 x 4 resized to 3 x 6, slice is 3, oldCells is 12 and newCells is 18, so cells 12 to 17
  // are new.
  uint64_t oldCells = slice * last.cElements;
  uint64_t newCells = slice * psaboundNew->cElements;
  if (newCells > kMaxDataBytes || newCells * psa->cbElements > kMaxDataBytes) return E_INVALIDARG;
  // Dropped cells must be released while their memory still exists. If realloc then fails, the old
  // bounds still stand and those cells read as zero.
  if (newCells < oldCells) ClearCells(psa, newCells, oldCells);
  if (newCells != oldCells) {
    size_t bytes = size_t(newCells * psa->cbElements);
    void* data = std::realloc(psa->pvData, bytes ? bytes : 1);
    if (!data) return E_OUTOFMEMORY;
    psa->pvData = data;
    if (newCells > oldCells) {
      // realloc leaves the added bytes undefined, and InitCells expects zeroed memory.
      std::memset(static_cast<unsigned char*>(data) + oldCells * psa->cbElements, 0,
                  size_t((newCells - oldCells) * psa->cbElements));
    }
  }
  // Set after the last possible failure, so an error return keeps the old bounds. The lower bound
  // may change even when the count does not.
  last = *psaboundNew;
  if (newCells > oldCells) InitCells(psa, oldCells, newCells);
  return S_OK;
}

extern "C" HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) {
  if (!psaSource || !psaTarget || psaSource->cDims != psaTarget->cDims ||
      psaSource->cbElements != psaTarget->cbElements)
    return E_INVALIDARG;
  for (USHORT i = 0; i < psaSource->cDims; ++i)
    if (psaSource->rgsabound[i].cElements != psaTarget->rgsabound[i].cElements) return E_INVALIDARG;
  uint64_t n = CellCount(psaSource);
  if (n == UINT64_MAX) return E_INVALIDARG;
  if (n && (!psaSource->pvData || !psaTarget->pvData)) return E_INVALIDARG;
  // CopyCell overwrites without releasing, so the target's old elements have to go first.
  ClearCells(psaTarget, 0, n);
  const auto* src = static_cast<const unsigned char*>(psaSource->pvData);
  auto* dst = static_cast<unsigned char*>(psaTarget->pvData);
  for (uint64_t i = 0; i < n; ++i) {
    HRESULT hr = CopyCell(psaSource, src + i * psaSource->cbElements, dst + i * psaTarget->cbElements);
    if (FAILED(hr)) {
      // Releases the copies made so far, leaving those cells zeroed rather than half the source's
      // contents.
      ClearCells(psaTarget, 0, i);
      return hr;
    }
  }
  return S_OK;
}

extern "C" HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  if (psa->cbElements == 0) return E_INVALIDARG;
  SAFEARRAY* copy = nullptr;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  // The copy lives on the heap with its own prefix. Keeping a storage flag would make
  // OwnsDescriptor false, and the block would not be freed; dropping FADF_FIXEDSIZE lets the copy
  // be resized.
  copy->fFeatures = psa->fFeatures & ~(FADF_AUTO | FADF_STATIC | FADF_EMBEDDED | FADF_FIXEDSIZE);
  copy->cbElements = psa->cbElements;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  Prefix* pre = PrefixOf(copy);
  if (OwnsDescriptor(psa)) {
    *pre = *PrefixOf(psa);
    // The assignment duplicated the record pointer, so the copy needs its own reference to match
    // the Release in SafeArrayDestroyDescriptor.
    if (pre->record) pre->record->AddRef();
  } else {
    VARTYPE vt = VT_EMPTY;
    if (SUCCEEDED(SafeArrayGetVartype(psa, &vt))) {
      pre->vt = vt;
      copy->fFeatures |= FADF_HAVEVARTYPE;
    }
  }
  // Without a record info the elements can be neither initialised nor copied, as happens when the
  // source is a record array with no prefix.
  if (RecordOf(copy) == nullptr && (copy->fFeatures & FADF_RECORD)) {
    SafeArrayDestroyDescriptor(copy);
    return E_INVALIDARG;
  }
  hr = SafeArrayAllocData(copy);
  if (SUCCEEDED(hr)) hr = SafeArrayCopyData(psa, copy);
  if (FAILED(hr)) {
    // Handles both failures: cells already copied were cleared by SafeArrayCopyData, and a missing
    // data block is skipped.
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}
