// IRecordInfo over a generated RecordDesc: records are plain memory laid
// out as the generated C++ struct; fields that own something (BSTR,
// VARIANT, interface, SAFEARRAY, nested record) are freed and copied
// field by field.  Fields behind further pointers are copied as pointers.
#include "record_info.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "oleauto.h"

namespace hv::idl {
namespace {

char* At(void* rec, const FieldDesc& f) { return static_cast<char*>(rec) + f.offset; }

// Bytes the field takes inside the record. Pointers are tested first, since a pointer to a record
// or VARIANT occupies just the pointer.
size_t FieldSize(const TypeRef& t) {
  if (t.pointers) return sizeof(void*);
  switch (t.kind) {
    case Kind::kRecord: return t.record->size;
    case Kind::kEnum: return sizeof(LONG);
    case Kind::kInterface:
    case Kind::kSafeArray: return sizeof(void*);
    default: break;
  }
  switch (t.vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 8;
  }
}

// Declared ahead because a nested record makes ClearField and CopyField call back into these.
void ClearRecord(const RecordDesc& rec, void* p);
HRESULT CopyRecord(const RecordDesc& rec, const void* from, void* to);

// Frees what the field owns, then zeroes it, so clearing the same field again is harmless. A field
// behind a further pointer is zeroed without freeing its target, matching CopyField, which copies
// such pointers without taking ownership.
void ClearField(const FieldDesc& f, void* rec) {
  const TypeRef& t = *f.type;
  char* p = At(rec, f);
  if (!t.pointers) {
    switch (t.kind) {
      case Kind::kValue:
        if (t.vt == VT_BSTR) SysFreeString(*reinterpret_cast<BSTR*>(p));
        if (t.vt == VT_VARIANT) VariantClear(reinterpret_cast<VARIANT*>(p));
        break;
      case Kind::kInterface:
        if (*reinterpret_cast<IUnknown**>(p)) (*reinterpret_cast<IUnknown**>(p))->Release();
        break;
      case Kind::kSafeArray: SafeArrayDestroy(*reinterpret_cast<SAFEARRAY**>(p)); break;
      case Kind::kRecord: ClearRecord(*t.record, p); break;
      default: break;
    }
  }
  std::memset(p, 0, FieldSize(t));
}

void ClearRecord(const RecordDesc& rec, void* p) {
  for (uint32_t i = 0; i < rec.field_count; ++i) ClearField(rec.fields[i], p);
}

// Overwrites the destination without freeing it, so the field there must own nothing. CopyRecord
// ensures this by zeroing the record first.
HRESULT CopyField(const FieldDesc& f, const void* from, void* to) {
  const TypeRef& t = *f.type;
  const char* s = static_cast<const char*>(from) + f.offset;
  char* d = At(to, f);
  if (!t.pointers) {
    switch (t.kind) {
      case Kind::kValue:
        if (t.vt == VT_BSTR) {
          BSTR b = *reinterpret_cast<const BSTR*>(s);
          BSTR copy = nullptr;
          // The length comes from the BSTR itself, so embedded null characters survive; a null
          // BSTR stays null. On failure the destination is not written and keeps its zeroes.
          if (b && !(copy = SysAllocStringLen(b, SysStringLen(b)))) return E_OUTOFMEMORY;
          *reinterpret_cast<BSTR*>(d) = copy;
          return S_OK;
        }
        if (t.vt == VT_VARIANT) {
          // VariantCopy clears its destination before writing, so that must already be a valid
          // VARIANT.
          VariantInit(reinterpret_cast<VARIANT*>(d));
          return VariantCopy(reinterpret_cast<VARIANT*>(d), reinterpret_cast<const VARIANT*>(s));
        }
        break;
      case Kind::kInterface: {
        IUnknown* u = *reinterpret_cast<IUnknown* const*>(s);
        if (u) u->AddRef();
        *reinterpret_cast<IUnknown**>(d) = u;
        return S_OK;
      }
      case Kind::kSafeArray:
        return SafeArrayCopy(*reinterpret_cast<SAFEARRAY* const*>(s), reinterpret_cast<SAFEARRAY**>(d));
      case Kind::kRecord: return CopyRecord(*t.record, s, d);
      default: break;
    }
  }
  std::memcpy(d, s, FieldSize(t));
  return S_OK;
}

// `to` holds nothing; on failure it is left cleared.
HRESULT CopyRecord(const RecordDesc& rec, const void* from, void* to) {
  // Zeroing up front is what lets a failure be undone with ClearRecord. If the third of three BSTR
  // fields cannot be allocated, the first two copies are freed and the third is still null.
  std::memset(to, 0, rec.size);
  for (uint32_t i = 0; i < rec.field_count; ++i) {
    HRESULT hr = CopyField(rec.fields[i], from, to);
    if (FAILED(hr)) {
      ClearRecord(rec, to);
      return hr;
    }
  }
  return S_OK;
}

// Field and record names are ASCII; compared without regard to case.
bool SameName(const char* have, LPCOLESTR want) {
  if (!want) return false;
  size_t i = 0;
  for (; have[i] && want[i]; ++i) {
    if (want[i] > 0x7F) return false;
    if (std::tolower(static_cast<unsigned char>(have[i])) != std::tolower(static_cast<int>(want[i]))) return false;
  }
  // Both strings must end together, otherwise a prefix would match.
  return !have[i] && !want[i];
}

// Adapts a record description to IRecordInfo. Its one member is a reference to the description, so
// one object serves all callers; RecordRuntime owns it and deletes it.
class RecordInfoObject final : public IRecordInfo {
 public:
  explicit RecordInfoObject(const RecordDesc& rec) : rec_(rec) {}
  virtual ~RecordInfoObject() = default;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRecordInfo) {
      *ppv = static_cast<IRecordInfo*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The counts are fixed and never reach zero: callers' references do not control the lifetime,
  // and QueryInterface needs no AddRef.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RecordInit(PVOID p) override {
    if (!p) return E_INVALIDARG;
    // Frees nothing, so this is for raw memory. RecordClear and RecordCopy, in contrast, read the
    // old fields of their target and need it initialized.
    std::memset(p, 0, rec_.size);
    return S_OK;
  }
  HRESULT RecordClear(PVOID p) override {
    if (!p) return E_INVALIDARG;
    ClearRecord(rec_, p);
    return S_OK;
  }
  HRESULT RecordCopy(PVOID from, PVOID to) override {
    if (!from || !to) return E_INVALIDARG;
    // Clearing the target first would destroy the source if both were the same record.
    if (from == to) return S_OK;
    ClearRecord(rec_, to);
    return CopyRecord(rec_, from, to);
  }
  HRESULT GetGuid(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = rec_.guid ? *rec_.guid : GUID_NULL;
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override {
    if (!name) return E_INVALIDARG;
    // Widening char by char is enough because names are ASCII.
    std::string_view n = rec_.name;
    *name = hv::AllocBstr(std::wstring(n.begin(), n.end()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetSize(ULONG* size) override {
    if (!size) return E_INVALIDARG;
    *size = rec_.size;
    return S_OK;
  }
  HRESULT GetTypeInfo(ITypeInfo** out) override {
    if (!out) return E_INVALIDARG;
    *out = TypeInfoOf(rec_);
    return S_OK;
  }

  // Field access by name (ASCII, any case) as a VARIANT: value fields of
  // automation types only.
  HRESULT GetField(PVOID p, LPCOLESTR name, VARIANT* out) override {
    if (!out) return E_INVALIDARG;
    VariantInit(out);
    // Borrows the field's storage and is therefore not cleared; VariantCopyInd follows the
    // reference and gives the caller a copy of its own.
    VARIANT view;
    HRESULT hr = GetFieldNoCopy(p, name, &view, nullptr);
    if (FAILED(hr)) return hr;
    return VariantCopyInd(out, &view);
  }
  HRESULT GetFieldNoCopy(PVOID p, LPCOLESTR name, VARIANT* out, PVOID* array) override {
    if (!p || !out) return E_INVALIDARG;
    VariantInit(out);
    if (array) *array = nullptr;
    const FieldDesc* f = Find(name);
    if (!f) return TYPE_E_ELEMENTNOTFOUND;
    const TypeRef& t = *f->type;
    if (t.pointers || t.kind == Kind::kNative || t.kind == Kind::kVoid) return DISP_E_BADVARTYPE;
    char* at = At(p, *f);
    if (t.kind == Kind::kRecord) {
      out->vt = VT_BYREF | VT_RECORD;
      out->pvRecord = at;
      out->pRecInfo = RecordInfoOf(*t.record);
      return S_OK;
    }
    // The result points into the record and holds no copy, so it is valid only while the record
    // is. A VT_I4 field at offset 8 yields VT_BYREF | VT_I4 with byref equal to p + 8.
    out->vt = VT_BYREF | (t.kind == Kind::kEnum ? VARTYPE(VT_I4) : t.vt);
    out->byref = at;
    return S_OK;
  }
  HRESULT PutField(ULONG flags, PVOID p, LPCOLESTR name, VARIANT* value) override {
    if (!p || !value) return E_INVALIDARG;
    VARIANT target;
    HRESULT hr = GetFieldNoCopy(p, name, &target, nullptr);
    if (FAILED(hr)) return hr;
    // Without the by-reference bit this is the field's own type, which selects the conversion
    // below.
    VARTYPE vt = target.vt & ~VT_BYREF;
    VARIANT converted;
    VariantInit(&converted);
    if (vt == VT_VARIANT) {
      hr = VariantCopyInd(&converted, value);
    } else if (vt == VT_RECORD) {
      if ((value->vt & ~VT_BYREF) != VT_RECORD || !value->pRecInfo ||
          !target.pRecInfo->IsMatchingType(value->pRecInfo))
        return DISP_E_TYPEMISMATCH;
      // RecordCopy clears the old contents itself, so this case skips the shared store step below.
      return target.pRecInfo->RecordCopy(value->pvRecord, target.pvRecord);
    } else if (vt & VT_ARRAY) {
      // Arrays are not converted: the element type must be the same.
      if ((value->vt & ~VT_BYREF) != vt) return DISP_E_TYPEMISMATCH;
      hr = VariantCopyInd(&converted, value);
    } else {
      hr = VariantChangeType(&converted, value, 0, vt);
    }
    if (FAILED(hr)) return hr;
    // The old value goes only after the new one has been converted. A failed conversion thus
    // leaves the field intact, and a `value` that refers to this same field has already been
    // copied.
    ClearField(*Find(name), p);
    char* at = static_cast<char*>(target.byref);
    // The bytes move into the record together with ownership, so `converted` is not cleared
    // afterwards. A DECIMAL overlays the VARIANT from its first byte and is taken from decVal;
    // other values start at the union, where a VT_I2 field takes two bytes.
    if (vt == VT_VARIANT) {
      std::memcpy(at, &converted, sizeof converted);
    } else if (vt == VT_DECIMAL) {
      std::memcpy(at, &converted.decVal, sizeof(DECIMAL));
    } else {
      std::memcpy(at, &converted.llVal, FieldSize(*Find(name)->type));
    }
    return S_OK;
  }
  HRESULT PutFieldNoCopy(ULONG flags, PVOID p, LPCOLESTR name, VARIANT* value) override {
    return PutField(flags, p, name, value);
  }
  HRESULT GetFieldNames(ULONG* count, BSTR* names) override {
    if (!count) return E_INVALIDARG;
    if (!names) {
      *count = rec_.field_count;
      return S_OK;
    }
    // On input `*count` is the capacity of `names`, on output the number written: room for 10 with
    // 3 fields gives 3.
    ULONG n = std::min<ULONG>(*count, rec_.field_count);
    for (ULONG i = 0; i < n; ++i) {
      std::string_view s = rec_.fields[i].name;
      names[i] = hv::AllocBstr(std::wstring(s.begin(), s.end()));
    }
    *count = n;
    return S_OK;
  }
  BOOL IsMatchingType(IRecordInfo* other) override {
    if (!other) return FALSE;
    if (other == this) return TRUE;
    GUID g{};
    // The GUID decides when this record has one; the name is compared only for records without.
    if (rec_.guid) return SUCCEEDED(other->GetGuid(&g)) && g == *rec_.guid;
    BSTR n = nullptr;
    if (FAILED(other->GetName(&n))) return FALSE;
    // SameName stops at the first null character, so the length check rejects a BSTR that
    // continues after one.
    bool same = SameName(rec_.name, n) && std::strlen(rec_.name) == SysStringLen(n);
    SysFreeString(n);
    return same;
  }
  PVOID RecordCreate() override {
    size_t align = std::max<size_t>(rec_.alignment, alignof(std::max_align_t));
    // aligned_alloc wants a size that is a multiple of the alignment. With alignment 16, a record
    // of 20 bytes gets 32, and an empty one gets 16.
    size_t size = (std::max<size_t>(rec_.size, 1) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, size);
    if (p) std::memset(p, 0, rec_.size);
    return p;
  }
  HRESULT RecordCreateCopy(PVOID from, PVOID* out) override {
    if (!from || !out) return E_INVALIDARG;
    *out = RecordCreate();
    if (!*out) return E_OUTOFMEMORY;
    HRESULT hr = CopyRecord(rec_, from, *out);
    if (FAILED(hr)) {
      // CopyRecord has already cleared the fields, so only the memory is left to free.
      std::free(*out);
      *out = nullptr;
    }
    return hr;
  }
  // For memory from RecordCreate or RecordCreateCopy, since it ends in std::free; a record
  // embedded elsewhere needs RecordClear instead.
  HRESULT RecordDestroy(PVOID p) override {
    if (!p) return S_OK;
    ClearRecord(rec_, p);
    std::free(p);
    return S_OK;
  }

 private:
  const FieldDesc* Find(LPCOLESTR name) const {
    for (uint32_t i = 0; i < rec_.field_count; ++i)
      if (SameName(rec_.fields[i].name, name)) return &rec_.fields[i];
    return nullptr;
  }

  const RecordDesc& rec_;
};

}  // namespace

RecordRuntime::RecordRuntime(const RecordDesc& rec)
    : record_info_(new RecordInfoObject(rec)), type_info_(MakeRecordTypeInfo(rec)) {}

// The cast back to the concrete class makes delete run that class's destructor.
RecordRuntime::~RecordRuntime() { delete static_cast<RecordInfoObject*>(record_info_); }

const RecordRuntime& RecordRuntimeOf(const RecordDesc& rec) {
  return StateOf<RecordRuntime>(*rec.runtime, [&] { return new RecordRuntime(rec); });
}

IRecordInfo* RecordInfoOf(const RecordDesc& rec) { return RecordRuntimeOf(rec).record_info(); }

}  // namespace hv::idl

// Maps a type info object back to a generated record by finding its library among the loaded ones.
// A record whose library is not in that list gives E_INVALIDARG.
extern "C" HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* type_info, IRecordInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!type_info) return E_INVALIDARG;
  TYPEATTR* attr = nullptr;
  HRESULT hr = type_info->GetTypeAttr(&attr);
  if (FAILED(hr)) return hr;
  // Kind and GUID are copied out because `attr` is invalid once released.
  bool record = attr->typekind == TKIND_RECORD;
  GUID guid = attr->guid;
  type_info->ReleaseTypeAttr(attr);
  if (!record) return E_INVALIDARG;
  ITypeLib* lib = nullptr;
  UINT index = 0;
  if (FAILED(type_info->GetContainingTypeLib(&lib, &index))) return E_INVALIDARG;
  TLIBATTR* la = nullptr;
  lib->GetLibAttr(&la);
  const hv::idl::TypeLibDesc* desc = hv::idl::FindLoadedTypeLib(la->guid, la->wMajorVerNum, la->wMinorVerNum);
  lib->ReleaseTLibAttr(la);
  lib->Release();
  for (uint32_t i = 0; desc && i < desc->record_count; ++i) {
    const hv::idl::RecordDesc* r = desc->records[i];
    // Object identity finds records without a GUID; the GUID comparison also accepts a different
    // ITypeInfo object describing the same record.
    if (hv::idl::TypeInfoOf(*r) == type_info || (r->guid && *r->guid == guid && guid != GUID_NULL)) {
      *out = hv::idl::RecordInfoOf(*r);
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

extern "C" HRESULT GetRecordInfoFromGuids(REFGUID lib_guid, ULONG major, ULONG minor, LCID, REFGUID type_guid,
                                          IRecordInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  ITypeLib* lib = nullptr;
  // The caller's locale is ignored and 0 is passed. Each interface obtained here is released as
  // soon as the next step no longer needs it.
  HRESULT hr = LoadRegTypeLib(lib_guid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, &lib);
  if (FAILED(hr)) return hr;
  ITypeInfo* ti = nullptr;
  hr = lib->GetTypeInfoOfGuid(type_guid, &ti);
  lib->Release();
  if (FAILED(hr)) return hr;
  hr = GetRecordInfoFromTypeInfo(ti, out);
  ti->Release();
  return hr;
}
