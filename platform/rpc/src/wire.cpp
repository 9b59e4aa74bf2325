// The value codec of cross-process calls (wire.h).
#include "wire.h"

#include <cwchar>
#include <memory>

#include "oaidl_typeinfo.h"
#include "objbase.h"
#include "oleauto.h"

namespace hv::rpc {
namespace {

// Deep enough for any real value (VARIANTs in arrays in records ...),
// shallow enough that a hostile peer cannot exhaust the stack.
constexpr int kMaxDepth = 32;
// Arrays are limited by the bytes actually sent (every element takes at
// least one byte), and by this count of dimensions.
constexpr uint32_t kMaxDims = 64;

// Byte size of the fixed-size scalars; 0 for anything else.
size_t ScalarSize(VARTYPE vt) {
  // Both directions use this table to tell a value copied as raw bytes from one that needs its own
  // encoding, so a type added here changes how it crosses in VARIANTs, arrays and typed storage
  // alike.
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: case VT_HRESULT: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    default: return 0;
  }
}

bool IsInterfaceVt(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Searches only type libraries that are already loaded, and skips records without a GUID, since a
// GUID is how the wire names a record.
const idl::RecordDesc* FindRecord(const GUID& libid, uint16_t major, uint16_t minor, const GUID& guid) {
  const idl::TypeLibDesc* lib = idl::FindLoadedTypeLib(libid, major, minor);
  if (!lib) return nullptr;
  for (uint32_t i = 0; i < lib->record_count; ++i)
    if (lib->records[i]->guid && *lib->records[i]->guid == guid) return lib->records[i];
  return nullptr;
}

// Declared ahead because they recurse into each other: a record's fields are typed values, and a
// typed value may be a record, or an array or VARIANT holding one.
HRESULT WriteRecordBody(Writer& w, const idl::RecordDesc& rec, const void* data, RefCodec& refs, int depth);
HRESULT ReadRecordBody(Reader& r, const idl::RecordDesc& rec, void* data, RefCodec& refs, int depth);
void FreeRecordBody(const idl::RecordDesc& rec, void* data);
HRESULT WriteTypedAt(Writer& w, const idl::TypeRef& t, const void* storage, RefCodec& refs, int depth);
HRESULT ReadTypedAt(Reader& r, const idl::TypeRef& t, void* storage, RefCodec& refs, int depth);

// The record a record info describes (generated records only).
const idl::RecordDesc* RecordOfInfo(IRecordInfo* info) {
  // IRecordInfo gives the record's GUID but not its library, so the path goes through the type
  // info to the containing library's attributes, and FindRecord then looks up both. Null comes
  // back for a null info and for a failure at any step; the callers turn that into
  // DISP_E_BADVARTYPE.
  if (!info) return nullptr;
  GUID guid{};
  ITypeInfo* ti = nullptr;
  if (FAILED(info->GetGuid(&guid)) || FAILED(info->GetTypeInfo(&ti)) || !ti) return nullptr;
  ITypeLib* lib = nullptr;
  UINT index = 0;
  const idl::RecordDesc* found = nullptr;
  if (SUCCEEDED(ti->GetContainingTypeLib(&lib, &index)) && lib) {
    TLIBATTR* attr = nullptr;
    if (SUCCEEDED(lib->GetLibAttr(&attr)) && attr) {
      found = FindRecord(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, guid);
      lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
  }
  ti->Release();
  return found;
}

// Dereferences the library and the GUID unchecked: callers must first have refused a record
// lacking either, as WriteArray and WriteVariant do.
void WriteRecordName(Writer& w, const idl::RecordDesc& rec) {
  w.Guid(*rec.library->libid);
  w.U16(rec.library->major);
  w.U16(rec.library->minor);
  w.Guid(*rec.guid);
}

// Keeps two failures apart: a name cut short is RPC_E_INVALID_DATA, while a well-formed name of a
// record not found among the loaded libraries is TYPE_E_ELEMENTNOTFOUND.
HRESULT ReadRecordName(Reader& r, const idl::RecordDesc** out) {
  *out = nullptr;
  GUID libid, guid;
  uint16_t major, minor;
  if (!r.Guid(&libid) || !r.U16(&major) || !r.U16(&minor) || !r.Guid(&guid)) return RPC_E_INVALID_DATA;
  *out = FindRecord(libid, major, minor, guid);
  return *out ? S_OK : TYPE_E_ELEMENTNOTFOUND;
}

// ---- SAFEARRAY ---------------------------------------------------------------------------
// vt, feature-dependent extra (record name / interface IID), dims
// (count, lower bound each, in SafeArrayCreate's order), then
// the elements in memory order.

HRESULT WriteArray(Writer& w, SAFEARRAY* sa, RefCodec& refs, int depth) {
  // A null array is a single 0 byte with no element type; ReadArray turns it back into a null
  // pointer and S_OK.
  if (!sa) {
    w.U8(0);
    return S_OK;
  }
  VARTYPE vt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(sa, &vt);
  if (FAILED(hr)) return hr;
  w.U8(1);
  w.U16(vt);
  const idl::RecordDesc* rec = nullptr;
  if (vt == VT_RECORD) {
    IRecordInfo* info = nullptr;
    SafeArrayGetRecordInfo(sa, &info);
    rec = RecordOfInfo(info);
    if (info) info->Release();
    // Checked before the name is written, because WriteRecordName dereferences both pointers, and
    // a record without a GUID could not be found by the reader.
    if (!rec || !rec->guid || !rec->library) return DISP_E_BADVARTYPE;
    WriteRecordName(w, *rec);
  }
  IID iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
  if (IsInterfaceVt(vt)) {
    // Sets the default again after a failed call, so that whatever the call may have left in iid
    // is not used. The IID goes out once for the array and then applies to each element's
    // WriteRef.
    if (FAILED(SafeArrayGetIID(sa, &iid))) iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    w.Guid(iid);
  }
  w.U32(sa->cDims);
  size_t count = 1;
  // In the order SafeArrayCreate takes them (the descriptor keeps them
  // reversed), so that the receiver creates the same shape.
  for (UINT d = sa->cDims; d-- > 0;) {
    // An array created with bounds {2, 3} has {3, 2} in its descriptor; walking from the last
    // index down writes 2, then 3. The product, 6, is the number of elements that follow.
    w.U32(sa->rgsabound[d].cElements);
    w.U32(static_cast<uint32_t>(sa->rgsabound[d].lLbound));
    count *= sa->rgsabound[d].cElements;
  }
  const auto* data = static_cast<const uint8_t*>(sa->pvData);
  size_t scalar = ScalarSize(vt);
  // An array with a zero-length dimension has count 0 and may lack data; one that claims elements
  // must have them.
  if (count && !data) return E_INVALIDARG;
  // Scalars go out as one block, with nothing between the elements; ReadArray takes the same
  // shortcut for the same types.
  if (scalar) {
    w.Raw(data, scalar * count);
    return S_OK;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = data + i * sa->cbElements;
    switch (vt) {
      case VT_BSTR: w.Bstr(*reinterpret_cast<const BSTR*>(e)); break;
      case VT_VARIANT:
        // The depth grows with each level, so that an array which contains itself through a
        // VARIANT ends at kMaxDepth instead of recursing without end.
        hr = WriteVariant(w, *reinterpret_cast<const VARIANT*>(e), refs, depth + 1);
        break;
      case VT_DECIMAL: w.Raw(e, sizeof(DECIMAL)); break;
      case VT_UNKNOWN: case VT_DISPATCH: hr = refs.WriteRef(w, *reinterpret_cast<IUnknown* const*>(e), iid); break;
      case VT_RECORD: hr = WriteRecordBody(w, *rec, e, refs, depth + 1); break;
      default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// SafeArrayDestroy also frees the elements, so an early return from ReadArray releases the
// strings, references and records read up to then.
struct ArrayDeleter {
  void operator()(SAFEARRAY* sa) const { SafeArrayDestroy(sa); }
};

// Builds the array in a unique_ptr and hands it to *out only when the last element has been read;
// on failure *out stays null and the caller has nothing to free.
HRESULT ReadArray(Reader& r, SAFEARRAY** out, RefCodec& refs, int depth) {
  *out = nullptr;
  uint8_t present;
  if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
  if (!present) return S_OK;
  uint16_t vt;
  if (!r.U16(&vt)) return RPC_E_INVALID_DATA;
  size_t scalar = ScalarSize(vt);
  // Refuses other element types before anything is created. The element loop below relies on this:
  // its default case can only be an interface type.
  if (!scalar && vt != VT_BSTR && vt != VT_VARIANT && vt != VT_DECIMAL && !IsInterfaceVt(vt) && vt != VT_RECORD)
    return RPC_E_INVALID_DATA;
  const idl::RecordDesc* rec = nullptr;
  if (vt == VT_RECORD) {
    HRESULT hr = ReadRecordName(r, &rec);
    if (FAILED(hr)) return hr;
  }
  IID iid = IID_IUnknown;
  if (IsInterfaceVt(vt) && !r.Guid(&iid)) return RPC_E_INVALID_DATA;
  uint32_t dims;
  if (!r.U32(&dims) || dims == 0 || dims > kMaxDims) return RPC_E_INVALID_DATA;
  std::vector<SAFEARRAYBOUND> bounds(dims);
  uint64_t count = 1;
  for (uint32_t d = 0; d < dims; ++d) {
    uint32_t n, lb;
    if (!r.U32(&n) || !r.U32(&lb)) return RPC_E_INVALID_DATA;
    bounds[d].cElements = n;
    bounds[d].lLbound = static_cast<LONG>(lb);
    // Tested after each dimension, not just at the end: with 5000 bytes left, bounds of 1000 x
    // 1000 x 1000 pass the first test and stop at the second, where count is 1000000.
    count *= n;
    // Every element takes at least one byte on the wire: a count beyond
    // what is left is a lie, refused before anything is allocated.
    if (count > r.left()) return RPC_E_INVALID_DATA;
  }
  void* extra = nullptr;
  // SafeArrayCreateEx expects the record info for VT_RECORD and a pointer to the IID for interface
  // elements. The reference held here is released right after the creation, whether or not that
  // succeeded.
  IRecordInfo* info = rec ? idl::RecordInfoOf(*rec) : nullptr;
  if (info) extra = info;
  if (IsInterfaceVt(vt)) extra = &iid;
  std::unique_ptr<SAFEARRAY, ArrayDeleter> sa(SafeArrayCreateEx(vt, dims, bounds.data(), extra));
  if (info) info->Release();
  if (!sa) return E_OUTOFMEMORY;
  auto* data = static_cast<uint8_t*>(sa->pvData);
  if (scalar) {
    // The earlier test assumed one byte an element, so the full width matters only here: ten VT_I4
    // elements with 12 bytes left pass that test but need 40 bytes.
    if (!r.Raw(data, scalar * count)) return RPC_E_INVALID_DATA;
    *out = sa.release();
    return S_OK;
  }
  // A failure at element i destroys the whole array, including the elements not reached yet, so
  // those must still be zero from the array's creation.
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* e = data + i * sa->cbElements;
    HRESULT hr = S_OK;
    switch (vt) {
      case VT_BSTR:
        if (!r.Bstr(reinterpret_cast<BSTR*>(e))) hr = RPC_E_INVALID_DATA;
        break;
      case VT_VARIANT: hr = ReadVariant(r, reinterpret_cast<VARIANT*>(e), refs, depth + 1); break;
      case VT_DECIMAL:
        if (!r.Raw(e, sizeof(DECIMAL))) hr = RPC_E_INVALID_DATA;
        break;
      case VT_RECORD: hr = ReadRecordBody(r, *rec, e, refs, depth + 1); break;
      default: hr = refs.ReadRef(r, iid, reinterpret_cast<IUnknown**>(e)); break;
    }
    if (FAILED(hr)) return hr;
  }
  *out = sa.release();
  return S_OK;
}

// ---- records -----------------------------------------------------------------------------

HRESULT WriteRecordBody(Writer& w, const idl::RecordDesc& rec, const void* data, RefCodec& refs, int depth) {
  // The writer has the same limit as the reader but reports E_INVALIDARG, as here the fault lies
  // in the caller's value and not in received data.
  if (depth > kMaxDepth) return E_INVALIDARG;
  for (uint32_t i = 0; i < rec.field_count; ++i) {
    const idl::FieldDesc& f = rec.fields[i];
    HRESULT hr = WriteTypedAt(w, *f.type, static_cast<const uint8_t*>(data) + f.offset, refs, depth + 1);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The storage must be zeroed on entry: when one field fails, all fields are freed, including those
// not yet read, and a leftover pointer there would be released.
HRESULT ReadRecordBody(Reader& r, const idl::RecordDesc& rec, void* data, RefCodec& refs, int depth) {
  if (depth > kMaxDepth) return RPC_E_INVALID_DATA;
  for (uint32_t i = 0; i < rec.field_count; ++i) {
    const idl::FieldDesc& f = rec.fields[i];
    HRESULT hr = ReadTypedAt(r, *f.type, static_cast<uint8_t*>(data) + f.offset, refs, depth + 1);
    if (FAILED(hr)) {
      FreeRecordBody(rec, data);
      return hr;
    }
  }
  return S_OK;
}

// FreeTyped zeroes each field after freeing it, so a second pass over the same record finds only
// nulls. Nested records depend on this: when an inner one fails, it frees itself and then the
// outer one frees it again.
void FreeRecordBody(const idl::RecordDesc& rec, void* data) {
  for (uint32_t i = 0; i < rec.field_count; ++i)
    FreeTyped(*rec.fields[i].type, static_cast<uint8_t*>(data) + rec.fields[i].offset);
}

// ---- typed storage -----------------------------------------------------------------------

HRESULT WriteTypedAt(Writer& w, const idl::TypeRef& t, const void* s, RefCodec& refs, int depth) {
  // `s` points at the storage of the value, not at the value itself: for an interface, array or
  // string it is the address of the pointer. ReadTypedAt must mirror each case here byte for byte.
  if (depth > kMaxDepth) return E_INVALIDARG;
  switch (t.kind) {
    case idl::Kind::kEnum: w.Raw(s, 4); return S_OK;
    case idl::Kind::kInterface:
      // A type without an IID falls back to IID_IUnknown, and ReadTypedAt makes the same choice,
      // so both ends name the same interface.
      return refs.WriteRef(w, *static_cast<IUnknown* const*>(s), t.iid ? *t.iid : IID_IUnknown);
    case idl::Kind::kSafeArray: return WriteArray(w, *static_cast<SAFEARRAY* const*>(s), refs, depth);
    case idl::Kind::kRecord: return WriteRecordBody(w, *t.record, s, refs, depth);
    case idl::Kind::kValue: break;
    default: return E_NOTIMPL;
  }
  if (size_t n = ScalarSize(t.vt)) {
    w.Raw(s, n);
    return S_OK;
  }
  switch (t.vt) {
    case VT_BSTR: w.Bstr(*static_cast<const BSTR*>(s)); return S_OK;
    case VT_LPWSTR:
      if (const wchar_t* text = *static_cast<const wchar_t* const*>(s)) {
        // The length is in bytes and leaves out the terminator, which TaskString puts back. A null
        // pointer is a lone 0 byte and so stays distinct from an empty string.
        size_t bytes = std::wcslen(text) * sizeof(wchar_t);
        if (bytes > kMaxArrayBytes) return E_OUTOFMEMORY;
        w.Chars(text, static_cast<uint32_t>(bytes));
      } else {
        w.U8(0);
      }
      return S_OK;
    case VT_DECIMAL: w.Raw(s, sizeof(DECIMAL)); return S_OK;
    case VT_VARIANT: return WriteVariant(w, *static_cast<const VARIANT*>(s), refs, depth);
    default: return E_NOTIMPL;
  }
}

// What is read belongs to the storage afterwards and is released by FreeTyped. The storage must
// start zeroed, since a record that fails part way frees all its fields.
HRESULT ReadTypedAt(Reader& r, const idl::TypeRef& t, void* s, RefCodec& refs, int depth) {
  if (depth > kMaxDepth) return RPC_E_INVALID_DATA;
  switch (t.kind) {
    case idl::Kind::kEnum: return r.Raw(s, 4) ? S_OK : RPC_E_INVALID_DATA;
    case idl::Kind::kInterface:
      return refs.ReadRef(r, t.iid ? *t.iid : IID_IUnknown, static_cast<IUnknown**>(s));
    case idl::Kind::kSafeArray: return ReadArray(r, static_cast<SAFEARRAY**>(s), refs, depth);
    case idl::Kind::kRecord: return ReadRecordBody(r, *t.record, s, refs, depth);
    case idl::Kind::kValue: break;
    default: return E_NOTIMPL;
  }
  if (size_t n = ScalarSize(t.vt)) return r.Raw(s, n) ? S_OK : RPC_E_INVALID_DATA;
  switch (t.vt) {
    case VT_BSTR: return r.Bstr(static_cast<BSTR*>(s)) ? S_OK : RPC_E_INVALID_DATA;
    case VT_LPWSTR: return r.TaskString(static_cast<wchar_t**>(s)) ? S_OK : RPC_E_INVALID_DATA;
    case VT_DECIMAL: return r.Raw(s, sizeof(DECIMAL)) ? S_OK : RPC_E_INVALID_DATA;
    case VT_VARIANT: return ReadVariant(r, static_cast<VARIANT*>(s), refs, depth);
    default: return E_NOTIMPL;
  }
}

// The fewest bytes a value of `t` takes on the wire.
size_t MinWireSize(const idl::TypeRef& t, int depth = 0) {
  // ReadCount divides the bytes left by this, so it must never exceed what WriteTypedAt can
  // produce; too small a value only weakens the test. A record of a VT_I4 and a VT_BSTR gives 4 +
  // 1 = 5.
  switch (t.kind) {
    case idl::Kind::kEnum: return 4;
    // A null array is just its presence byte.
    case idl::Kind::kInterface: case idl::Kind::kSafeArray: return 1;
    case idl::Kind::kRecord: {
      size_t n = 0;
      // Nesting past the limit adds 0, which still leaves a lower bound and ends the recursion.
      if (depth < kMaxDepth)
        for (uint32_t i = 0; i < t.record->field_count; ++i) n += MinWireSize(*t.record->fields[i].type, depth + 1);
      return n;
    }
    case idl::Kind::kValue: break;
    default: return 0;
  }
  if (size_t n = ScalarSize(t.vt)) return n;
  switch (t.vt) {
    case VT_DECIMAL: return sizeof(DECIMAL);
    // The type tag alone, as for VT_EMPTY.
    case VT_VARIANT: return 2;
    default: return 1;
  }
}

}  // namespace

// Takes the length from the BSTR's own byte count, so embedded nulls and odd byte lengths survive.
// Null is a lone 0 byte, unlike an empty string, which has a length of 0.
void Writer::Bstr(BSTR s) {
  if (!s) {
    U8(0);
    return;
  }
  Chars(s, SysStringByteLen(s));
}

// Returns a CoTaskMemAlloc string that the caller must free, or null with success when the sender
// had none.
bool Reader::TaskString(wchar_t** out) {
  *out = nullptr;
  uint8_t present;
  uint32_t n;
  if (!U8(&present) || present > 1) return false;
  if (!present) return true;
  // The length is compared with the bytes left before it sizes an allocation, and must be whole
  // characters: with a 4-byte wchar_t, 10 is refused.
  if (!U32(&n) || n > left() || n % sizeof(wchar_t)) return false;
  auto* s = static_cast<wchar_t*>(CoTaskMemAlloc(n + sizeof(wchar_t)));
  if (!s) return false;
  std::memcpy(s, p_ + pos_, n);
  s[n / sizeof(wchar_t)] = L'\0';
  pos_ += n;
  *out = s;
  return true;
}

// Unlike TaskString, accepts any byte length, since a BSTR may hold binary data. A failed
// allocation also returns false, so callers report it as RPC_E_INVALID_DATA.
bool Reader::Bstr(BSTR* out) {
  *out = nullptr;
  uint8_t present;
  uint32_t n;
  if (!U8(&present) || present > 1) return false;
  if (!present) return true;
  if (!U32(&n) || n > left()) return false;
  BSTR s = SysAllocStringByteLen(reinterpret_cast<const char*>(p_ + pos_), n);
  if (!s) return false;
  pos_ += n;
  *out = s;
  return true;
}

HRESULT WriteVariant(Writer& w, const VARIANT& v, RefCodec& refs, int depth) {
  if (depth > kMaxDepth) return E_INVALIDARG;
  VARTYPE vt = v.vt;
  // A reference is carried as the value it points at: the receiver gets
  // its own copy (an [in] VARIANT holding VT_BYREF, as late-bound callers
  // pass them).
  if (vt & VT_BYREF) {
    if (!v.byref) return E_INVALIDARG;
    VARTYPE base = vt & ~VT_BYREF;
    // Counts as a level, so a chain of VARIANTs that refer to one another, or back to themselves,
    // ends at the depth limit.
    if (base == VT_VARIANT) return WriteVariant(w, *v.pvarVal, refs, depth + 1);
    // A shallow copy that only borrows the pointers behind the reference. It must not be cleared,
    // as the strings, arrays and interfaces still belong to the caller.
    VARIANT copy;
    std::memset(&copy, 0, sizeof copy);
    copy.vt = base;
    if (base & VT_ARRAY) {
      copy.parray = *v.pparray;
    } else if (base == VT_DECIMAL) {
      copy.decVal = *v.pdecVal;
      // The DECIMAL overlaps the tag, so the assignment before this overwrote vt, which has to be
      // set again.
      copy.vt = VT_DECIMAL;
    } else if (size_t n = ScalarSize(base)) {
      std::memcpy(&copy.llVal, v.byref, n);
    } else if (base == VT_BSTR || IsInterfaceVt(base)) {
      std::memcpy(&copy.llVal, v.byref, sizeof(void*));
    } else {
      return DISP_E_BADVARTYPE;
    }
    return WriteVariant(w, copy, refs, depth + 1);
  }
  w.U16(vt);
  // Each VARIANT nested through an array costs two levels, one here and one for the element.
  // Starting from 0, the 17th VARIANT is at depth 32 and still passes; the 18th, at 34, is
  // refused.
  if (vt & VT_ARRAY) return WriteArray(w, v.parray, refs, depth + 1);
  if (size_t n = ScalarSize(vt)) {
    w.Raw(&v.llVal, n);
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY: case VT_NULL: return S_OK;
    // The whole value area and the reserved words, bytewise: a DECIMAL,
    // or whatever raw 8 bytes a program keeps under this tag.
    case VT_DECIMAL: w.Raw(reinterpret_cast<const uint8_t*>(&v) + 2, 14); return S_OK;
    case VT_BSTR: w.Bstr(v.bstrVal); return S_OK;
    case VT_UNKNOWN: case VT_DISPATCH: return refs.WriteRef(w, v.punkVal, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
    case VT_RECORD: {
      const idl::RecordDesc* rec = RecordOfInfo(v.pRecInfo);
      if (!rec || !rec->guid || !rec->library) return DISP_E_BADVARTYPE;
      WriteRecordName(w, *rec);
      // A record VARIANT may have a type but no data; this byte lets the receiver rebuild it with
      // a null pvRecord.
      w.U8(v.pvRecord ? 1 : 0);
      return v.pvRecord ? WriteRecordBody(w, *rec, v.pvRecord, refs, depth + 1) : S_OK;
    }
    default: return DISP_E_BADVARTYPE;
  }
}

// Zeroes *out first and sets vt only once the value is complete, so after a failure it is VT_EMPTY
// and VariantClear on it frees nothing; ServeInvoke clears it that way.
HRESULT ReadVariant(Reader& r, VARIANT* out, RefCodec& refs, int depth) {
  std::memset(out, 0, sizeof *out);
  if (depth > kMaxDepth) return RPC_E_INVALID_DATA;
  uint16_t vt;
  if (!r.U16(&vt)) return RPC_E_INVALID_DATA;
  if (vt & VT_ARRAY) {
    // Only the array flag and a base type may be set. VT_BYREF | VT_ARRAY | VT_I4 (0x6003) leaves
    // 0x4000 and is refused, since a reference crosses as the value it points at.
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) return RPC_E_INVALID_DATA;
    SAFEARRAY* sa = nullptr;
    HRESULT hr = ReadArray(r, &sa, refs, depth + 1);
    if (FAILED(hr)) return hr;
    VARTYPE ev = VT_EMPTY;
    // The element type is on the wire twice, in this tag and in the array. They must agree,
    // because users of the VARIANT go by the tag when they access the elements. A null array has
    // no type to compare.
    if (sa && (FAILED(SafeArrayGetVartype(sa, &ev)) || ev != (vt & VT_TYPEMASK))) {
      SafeArrayDestroy(sa);
      return RPC_E_INVALID_DATA;
    }
    out->parray = sa;
    out->vt = vt;
    return S_OK;
  }
  if (size_t n = ScalarSize(vt)) {
    // VT_HRESULT has a scalar size for typed values and array elements but is not accepted as the
    // tag of a VARIANT.
    if (vt == VT_HRESULT) return RPC_E_INVALID_DATA;
    if (!r.Raw(&out->llVal, n)) return RPC_E_INVALID_DATA;
    out->vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY: case VT_NULL: out->vt = vt; return S_OK;
    case VT_DECIMAL:
      if (!r.Raw(reinterpret_cast<uint8_t*>(out) + 2, 14)) {
        // The bytes may have been partly filled, and they include the reserved words, so the
        // VARIANT is put back to empty.
        std::memset(out, 0, sizeof *out);
        return RPC_E_INVALID_DATA;
      }
      out->vt = VT_DECIMAL;
      return S_OK;
    case VT_BSTR:
      if (!r.Bstr(&out->bstrVal)) return RPC_E_INVALID_DATA;
      out->vt = VT_BSTR;
      return S_OK;
    case VT_UNKNOWN: case VT_DISPATCH: {
      HRESULT hr = refs.ReadRef(r, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &out->punkVal);
      if (FAILED(hr)) return hr;
      out->vt = vt;
      return S_OK;
    }
    case VT_RECORD: {
      const idl::RecordDesc* rec = nullptr;
      HRESULT hr = ReadRecordName(r, &rec);
      if (FAILED(hr)) return hr;
      uint8_t present;
      if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
      // This reference passes to the VARIANT on success; until then each failing path has to
      // release it.
      IRecordInfo* info = idl::RecordInfoOf(*rec);
      if (!info) return E_OUTOFMEMORY;
      void* data = nullptr;
      if (present) {
        data = info->RecordCreate();
        if (!data) {
          info->Release();
          return E_OUTOFMEMORY;
        }
        hr = ReadRecordBody(r, *rec, data, refs, depth + 1);
        if (FAILED(hr)) {
          // ReadRecordBody has already freed and zeroed the fields, so this has only the record's
          // own memory left to give back.
          info->RecordDestroy(data);
          info->Release();
          return hr;
        }
      }
      out->pvRecord = data;
      out->pRecInfo = info;
      out->vt = VT_RECORD;
      return S_OK;
    }
    default: return RPC_E_INVALID_DATA;
  }
}

size_t ScalarByteSize(VARTYPE vt) { return ScalarSize(vt); }

// The size in memory, not on the wire: a VT_BSTR is a pointer here but a presence byte, length and
// characters there. 0 means the type cannot be stored, which WriteElements and ReadCount refuse.
size_t StorageSize(const idl::TypeRef& t) {
  switch (t.kind) {
    case idl::Kind::kEnum: return 4;
    case idl::Kind::kInterface: case idl::Kind::kSafeArray: return sizeof(void*);
    case idl::Kind::kRecord: return t.record->size;
    case idl::Kind::kValue: break;
    default: return 0;
  }
  if (size_t n = ScalarSize(t.vt)) return n;
  switch (t.vt) {
    case VT_BSTR: return sizeof(BSTR);
    case VT_LPWSTR: return sizeof(wchar_t*);
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

HRESULT WriteTyped(Writer& w, const idl::TypeRef& t, const void* storage, RefCodec& refs) {
  return WriteTypedAt(w, t, storage, refs, 0);
}

HRESULT ReadTyped(Reader& r, const idl::TypeRef& t, void* storage, RefCodec& refs) {
  return ReadTypedAt(r, t, storage, refs, 0);
}

// Releases what the storage owns but not the storage itself, then zeroes it, so that freeing it
// again or reading into it anew finds no stale pointer.
void FreeTyped(const idl::TypeRef& t, void* s) {
  switch (t.kind) {
    case idl::Kind::kInterface:
      if (auto* p = *static_cast<IUnknown**>(s)) p->Release();
      break;
    case idl::Kind::kSafeArray:
      if (auto* sa = *static_cast<SAFEARRAY**>(s)) SafeArrayDestroy(sa);
      break;
    case idl::Kind::kRecord: FreeRecordBody(*t.record, s); break;
    case idl::Kind::kValue:
      if (t.vt == VT_BSTR) SysFreeString(*static_cast<BSTR*>(s));
      if (t.vt == VT_LPWSTR) CoTaskMemFree(*static_cast<wchar_t**>(s));
      if (t.vt == VT_VARIANT) VariantClear(static_cast<VARIANT*>(s));
      break;
    default: break;
  }
  std::memset(s, 0, StorageSize(t));
}

HRESULT WriteElements(Writer& w, const idl::TypeRef& t, const void* first, uint32_t count, RefCodec& refs) {
  size_t stride = StorageSize(t);
  // Tested before the count is written, against the same limit that ReadCount applies, so a
  // sequence sent from here is not refused there for its size in memory.
  if (!stride || size_t{count} * stride > kMaxArrayBytes) return E_OUTOFMEMORY;
  w.U32(count);
  const auto* p = static_cast<const uint8_t*>(first);
  if (t.kind == idl::Kind::kValue && ScalarSize(t.vt)) {
    w.Raw(p, size_t{count} * stride);
    return S_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // A failure leaves the count and the earlier elements in the writer; the caller must not send
    // them as a complete sequence.
    HRESULT hr = WriteTypedAt(w, t, p + i * stride, refs, 0);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Separate from ReadElements so that the caller can allocate count * StorageSize(t) bytes in
// between. On failure *count is 0.
HRESULT ReadCount(Reader& r, const idl::TypeRef& t, uint32_t max, uint32_t* count) {
  *count = 0;
  uint32_t n;
  size_t stride = StorageSize(t), least = MinWireSize(t);
  // Dividing the bytes left, rather than multiplying n, cannot overflow: with 40 bytes left and
  // VT_I4 elements, n may be at most 10. A least size of 0 skips this test, which also avoids
  // dividing by zero.
  if (!stride || !r.U32(&n) || n > max || size_t{n} * stride > kMaxArrayBytes || (least && n > r.left() / least))
    return RPC_E_INVALID_DATA;
  *count = n;
  return S_OK;
}

// The count must come from ReadCount, and the storage must be zeroed, as ReadTypedAt requires.
// After a failure nothing in it is owned by the caller.
HRESULT ReadElements(Reader& r, const idl::TypeRef& t, void* first, uint32_t count, RefCodec& refs) {
  size_t stride = StorageSize(t);
  auto* p = static_cast<uint8_t*>(first);
  if (t.kind == idl::Kind::kValue && ScalarSize(t.vt)) {
    if (r.Raw(p, size_t{count} * stride)) return S_OK;
    std::memset(p, 0, size_t{count} * stride);
    return RPC_E_INVALID_DATA;
  }
  for (uint32_t i = 0; i < count; ++i) {
    HRESULT hr = ReadTypedAt(r, t, p + i * stride, refs, 0);
    if (FAILED(hr)) {
      // Frees only the elements completed before this one: a failure at i = 2 frees elements 0 and
      // 1, while element 2 was left to ReadTypedAt to clean up.
      FreeElements(t, first, i);
      return hr;
    }
  }
  return S_OK;
}

// Frees the contents only; the block that holds the elements stays with the caller. Scalars own
// nothing, so they are zeroed in one step.
void FreeElements(const idl::TypeRef& t, void* first, uint32_t count) {
  size_t stride = StorageSize(t);
  if (!count) return;
  if (t.kind == idl::Kind::kValue && ScalarSize(t.vt)) {
    std::memset(first, 0, size_t{count} * stride);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) FreeTyped(t, static_cast<uint8_t*>(first) + i * stride);
}

}  // namespace hv::rpc
