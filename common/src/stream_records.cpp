/*
 * Puts numbers, strings, class ids, COM objects and VARIANT values on an IStream in a fixed
 * little-endian form and reads them back, and counts and copies SAFEARRAY elements. The reads made
 * here go through StreamReader::Bytes, which charges them to left_, the count of bytes still in
 * the stream, so that a stored count can be refused before memory is set aside for it. Objects
 * load and save themselves on the raw stream, so ReadObjectRecord must call Resync afterwards. A
 * value's type tag is not part of its body: the caller stores it and hands the same tag to
 * ReadValueBody.
 */
#include "hvcommon/stream_records.h"

#include <cstring>
#include <string>

#include "combaseapi_activation.h"
#include "hvutf16.h"
#include "objbase.h"
#include "winerror.h"

namespace hv::common {

namespace {

// Counts the ReadObjectRecord calls open on this thread. An object whose Load reads further
// records comes back with another reader, so a count kept in the reader would miss the nesting.
thread_local int object_nesting = 0;

class NestingScope {
 public:
  // A scope that is refused does not raise the count, and ok_ remembers this so that the
  // destructor does not lower it either.
  NestingScope() : ok_(object_nesting < kMaxObjectNesting) {
    if (ok_) ++object_nesting;
  }
  ~NestingScope() {
    if (ok_) --object_nesting;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Shifting keeps the byte order independent of the machine; n may be at most 8. For example v =
// 0x1234 with n = 2 stores 34 12.
void PutLe(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetLe(const unsigned char* p, int n) {
  uint64_t v = 0;
  // The cast must come before the shift: a plain byte would be promoted to int, and shifting that
  // by 32 or more is undefined.
  for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

// ---- reader ----------------------------------------------------------------------------------------

StreamReader::StreamReader(IStream* stream) : stream_(stream) { Resync(); }

// UINT64_MAX stands for "size unknown". It stays when there is no stream or when Seek or Stat
// fails; the checks on left_ are then off and a short Read has to reveal the end. A position
// beyond the end counts as 0 bytes left.
void StreamReader::Resync() {
  left_ = UINT64_MAX;
  if (!stream_) return;
  ULARGE_INTEGER pos{};
  LARGE_INTEGER zero{};
  if (FAILED(stream_->Seek(zero, STREAM_SEEK_CUR, &pos))) return;
  STATSTG st{};
  // STATFLAG_NONAME keeps Stat from allocating a name that would have to be freed here.
  if (FAILED(stream_->Stat(&st, STATFLAG_NONAME))) return;
  left_ = st.cbSize.QuadPart > pos.QuadPart ? st.cbSize.QuadPart - pos.QuadPart : 0;
}

HRESULT StreamReader::Bytes(void* out, ULONG count) {
  if (count == 0) return S_OK;
  if (!stream_) return E_POINTER;
  // Refusing before the Read leaves the stream position where it was.
  if (left_ != UINT64_MAX && count > left_) return E_FAIL;
  ULONG got = 0;
  HRESULT hr = stream_->Read(out, count, &got);
  // Charged before hr is looked at, since a failing Read may still have moved the stream. The
  // clamp keeps the unsigned count from wrapping if the stream has grown since the last Resync.
  if (left_ != UINT64_MAX) left_ -= got <= left_ ? got : left_;
  if (FAILED(hr)) return hr;
  // A Read that succeeds with fewer bytes than asked is an error here, so callers never see a
  // half-filled buffer reported as success.
  return got == count ? S_OK : E_FAIL;
}

HRESULT StreamReader::U16(uint16_t* value) {
  unsigned char b[2];
  HRESULT hr = Bytes(b, 2);
  if (SUCCEEDED(hr)) *value = static_cast<uint16_t>(GetLe(b, 2));
  return hr;
}

HRESULT StreamReader::U32(uint32_t* value) {
  unsigned char b[4];
  HRESULT hr = Bytes(b, 4);
  if (SUCCEEDED(hr)) *value = static_cast<uint32_t>(GetLe(b, 4));
  return hr;
}

HRESULT StreamReader::U64(uint64_t* value) {
  unsigned char b[8];
  HRESULT hr = Bytes(b, 8);
  if (SUCCEEDED(hr)) *value = GetLe(b, 8);
  return hr;
}

// least_bytes is the smallest size one counted entry can have. With least_bytes 6, a count of 100
// needs 600 bytes and is refused if 599 are left. On refusal *count is 0 and the four bytes of the
// count stay consumed.
HRESULT StreamReader::Count(uint32_t* count, uint32_t least_bytes) {
  *count = 0;
  uint32_t n = 0;
  HRESULT hr = U32(&n);
  if (FAILED(hr)) return E_FAIL;  // a count that cannot be read, whatever the stream said
  // Widened to 64 bits, because the product of two 32-bit numbers can exceed 32 bits and would
  // otherwise pass as a small one.
  if (left_ != UINT64_MAX && uint64_t(n) * least_bytes > left_) return E_FAIL;
  *count = n;
  return S_OK;
}

// The count is in bytes and includes the 2-byte terminator: 0 gives a null BSTR, 2 an empty
// string, 6 two UTF-16 units. The caller owns the result and must free it with SysFreeString.
HRESULT StreamReader::CountedString(BSTR* out) {
  *out = nullptr;
  uint32_t n = 0;
  HRESULT hr = U32(&n);
  if (FAILED(hr)) return E_FAIL;
  if (n == 0) return S_OK;
  // Moves back over the count and gives its four bytes back to left_, which must stay in step with
  // the stream position.
  auto step_back = [this] {
    LARGE_INTEGER back{};
    back.QuadPart = -4;
    if (SUCCEEDED(stream_->Seek(back, STREAM_SEEK_CUR, nullptr)) && left_ != UINT64_MAX) left_ += 4;
  };
  // An odd count cannot be UTF-16. Testing the size here also keeps a large count in a short
  // stream from reaching the allocation below, as long as the size is known.
  if ((n & 1) != 0 || (left_ != UINT64_MAX && n > left_)) {
    step_back();
    return E_FAIL;
  }
  std::string bytes(n, '\0');
  hr = Bytes(bytes.data(), n);
  if (FAILED(hr)) {
    step_back();
    return hr;
  }
  // The stored form ends in a 2-byte zero; what stands before it is the text.
  std::wstring text = hv::FromUtf16Le(bytes.data(), n - 2);
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT StreamReader::ClassId(CLSID* out) {
  unsigned char b[16];
  HRESULT hr = Bytes(b, 16);
  if (FAILED(hr)) return hr;
  // The first three fields are little-endian integers and the last eight bytes are taken as they
  // stand, so the form does not depend on the memory layout of CLSID. On a failed read *out is
  // left untouched.
  out->Data1 = static_cast<uint32_t>(GetLe(b, 4));
  out->Data2 = static_cast<uint16_t>(GetLe(b + 4, 2));
  out->Data3 = static_cast<uint16_t>(GetLe(b + 6, 2));
  std::memcpy(out->Data4, b + 8, 8);
  return S_OK;
}

// ---- writer ----------------------------------------------------------------------------------------

HRESULT StreamWriter::Bytes(const void* data, ULONG count) {
  if (count == 0) return S_OK;
  if (!stream_) return E_POINTER;
  ULONG put = 0;
  HRESULT hr = stream_->Write(data, count, &put);
  if (FAILED(hr)) return hr;
  // A stream may report success for a partial write; this turns it into a failure, so that a cut
  // record is not taken for a whole one.
  return put == count ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT StreamWriter::U16(uint16_t value) {
  unsigned char b[2];
  PutLe(b, value, 2);
  return Bytes(b, 2);
}

HRESULT StreamWriter::U32(uint32_t value) {
  unsigned char b[4];
  PutLe(b, value, 4);
  return Bytes(b, 4);
}

HRESULT StreamWriter::U64(uint64_t value) {
  unsigned char b[8];
  PutLe(b, value, 8);
  return Bytes(b, 8);
}

// Null and empty stay distinct: null writes the count 0, an empty string the count 2 and a
// terminator. "ab" writes the count 6, four bytes of text and two zero bytes. The length comes
// from SysStringLen, so zeros inside the text are kept.
HRESULT StreamWriter::CountedString(BSTR text) {
  if (!text) return U32(0);
  std::string bytes = hv::ToUtf16Le(std::wstring_view(text, SysStringLen(text)));
  bytes.append(2, '\0');
  if (bytes.size() > UINT32_MAX) return E_INVALIDARG;
  HRESULT hr = U32(static_cast<uint32_t>(bytes.size()));
  if (SUCCEEDED(hr)) hr = Bytes(bytes.data(), static_cast<ULONG>(bytes.size()));
  return hr;
}

HRESULT StreamWriter::ClassId(const CLSID& clsid) {
  unsigned char b[16];
  PutLe(b, clsid.Data1, 4);
  PutLe(b + 4, clsid.Data2, 2);
  PutLe(b + 6, clsid.Data3, 2);
  std::memcpy(b + 8, clsid.Data4, 8);
  return Bytes(b, 16);
}

// ---- objects ---------------------------------------------------------------------------------------

HRESULT WriteObjectRecord(StreamWriter& w, IUnknown* object) {
  // CLSID_NULL alone marks a null object; ReadObjectRecord answers it with S_OK and a null
  // pointer.
  if (!object) return w.ClassId(CLSID_NULL);
  IPersistStream* ps = nullptr;
  HRESULT hr = object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&ps));
  if (SUCCEEDED(hr)) {
    CLSID clsid{};
    hr = ps->GetClassID(&clsid);
    // Save writes the object's data without its class id, so the id has to go first for the reader
    // to know what to create. If Save then fails, the id is already in the stream.
    if (SUCCEEDED(hr)) hr = w.ClassId(clsid);
    if (SUCCEEDED(hr)) hr = ps->Save(w.stream(), TRUE);
    ps->Release();
    return hr;
  }
  // Tried when IPersistStream is not offered; the record has the same form, and the reader
  // likewise asks for the two interfaces in this order.
  IPersistStreamInit* psi = nullptr;
  hr = object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&psi));
  if (FAILED(hr)) return hr;
  CLSID clsid{};
  hr = psi->GetClassID(&clsid);
  if (SUCCEEDED(hr)) hr = w.ClassId(clsid);
  if (SUCCEEDED(hr)) hr = psi->Save(w.stream(), TRUE);
  psi->Release();
  return hr;
}

HRESULT ReadObjectRecord(StreamReader& r, std::span<const ObjectClass> own, REFIID iid, void** out) {
  *out = nullptr;
  CLSID clsid{};
  HRESULT hr = r.ClassId(&clsid);
  if (FAILED(hr)) return hr;
  if (clsid == CLSID_NULL) return S_OK;
  const ObjectClass* known = nullptr;
  // The loop does not stop at a match, so of two entries with the same class id the later one is
  // used.
  for (const ObjectClass& c : own)
    if (c.clsid == clsid) known = &c;
  // Lives until the function returns and so covers the object's Load, where nested records are
  // read. Null records have returned before this and do not count towards the depth.
  NestingScope nesting;
  if (!nesting.ok()) return E_FAIL;
  IUnknown* object = nullptr;
  hr = known && known->create ? known->create(IID_IUnknown, reinterpret_cast<void**>(&object))
                              : CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                                 reinterpret_cast<void**>(&object));
  // A class the registry does not know stays refused: its bytes cannot be
  // told from the rest of the stream.
  if (FAILED(hr)) return hr;
  IPersistStream* ps = nullptr;
  IPersistStreamInit* psi = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&ps)))) {
    hr = ps->Load(r.stream());
    ps->Release();
  } else if (SUCCEEDED(hr = object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&psi)))) {
    hr = psi->Load(r.stream());
    psi->Release();
  }
  // Load moved the stream without the reader knowing, so left_ is stale. This is done after a
  // failed Load too.
  r.Resync();
  // Asked after loading, and it gives the caller a reference of its own; the one held here is then
  // dropped.
  if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
  object->Release();
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

// ---- values ----------------------------------------------------------------------------------------

ULONG FixedWidthOf(VARTYPE tag) {
  // 0 means "no fixed width" and sends the callers on to the object and text forms. VT_DECIMAL is
  // among these.
  switch (tag) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: case VT_UI2: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    default: return 0;
  }
}

HRESULT ValueOf(const VARIANT& value, VARIANT* out) {
  // *out is initialised, not cleared, so it must not own anything on entry. VariantCopyInd then
  // follows a VT_BYREF value to what it points at.
  VariantInit(out);
  return VariantCopyInd(out, &value);
}

HRESULT WriteValueBody(StreamWriter& w, const VARIANT& value) {
  VARTYPE tag = value.vt;
  // A by-reference value holds just a pointer; ValueOf turns it into a plain value.
  if (tag & VT_BYREF) return DISP_E_BADVARTYPE;
  if (ULONG width = FixedWidthOf(tag)) {
    unsigned char b[8];
    // The union members share one address, so the low bytes of ullVal are the value itself: a
    // VT_I2 of 7 is written as 07 00.
    PutLe(b, static_cast<uint64_t>(value.ullVal), static_cast<int>(width));
    return w.Bytes(b, width);
  }
  if (tag == VT_DISPATCH || tag == VT_UNKNOWN) return WriteObjectRecord(w, value.punkVal);
  if (tag == VT_BSTR) return w.CountedString(value.bstrVal);
  // VT_NULL has no string form; it is stored as the null string.
  if (tag == VT_NULL) return w.CountedString(nullptr);
  // Other types travel as text, which ReadValueBody converts back by the tag; a VT_DECIMAL goes
  // this way.
  VARIANT text;
  VariantInit(&text);
  HRESULT hr = VariantChangeType(&text, const_cast<VARIANT*>(&value), VARIANT_NOVALUEPROP, VT_BSTR);
  if (SUCCEEDED(hr)) hr = w.CountedString(text.bstrVal);
  VariantClear(&text);
  return hr;
}

// *out must be an initialised VARIANT. Each branch clears it after its reading has succeeded, so a
// failure leaves the old value in place.
HRESULT ReadValueBody(StreamReader& r, VARTYPE tag, std::span<const ObjectClass> own, VARIANT* out) {
  if (ULONG width = FixedWidthOf(tag)) {
    unsigned char b[8];
    HRESULT hr = r.Bytes(b, width);
    if (FAILED(hr)) return hr;
    VariantClear(out);
    out->vt = tag;
    // Sets all eight bytes of the union; for narrower types the upper ones become zero.
    out->ullVal = GetLe(b, static_cast<int>(width));
    return S_OK;
  }
  if (tag == VT_DISPATCH || tag == VT_UNKNOWN) {
    IUnknown* object = nullptr;
    HRESULT hr = ReadObjectRecord(r, own, tag == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                  reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return hr;
    VariantClear(out);
    out->vt = tag;
    out->punkVal = object;
    return S_OK;
  }
  BSTR text = nullptr;
  HRESULT hr = r.CountedString(&text);
  if (FAILED(hr)) return hr;
  if (tag == VT_BSTR) {
    // The count 0 is the null string, kept null: saved again it gives the
    // same bytes (an empty string has the count 2).
    VariantClear(out);
    out->vt = VT_BSTR;
    out->bstrVal = text;
    return S_OK;
  }
  // These carry no value, but their string still has to be read so that the stream stands at the
  // next record.
  if (tag == VT_EMPTY || tag == VT_NULL) {
    SysFreeString(text);
    VariantClear(out);
    out->vt = tag;
    return S_OK;
  }
  VARIANT stored;
  VariantInit(&stored);
  stored.vt = VT_BSTR;
  // stored takes over the BSTR, and clearing it below frees the text. A null string is converted
  // as if it were empty.
  stored.bstrVal = text ? text : SysAllocString(L"");
  VARIANT converted;
  VariantInit(&converted);
  hr = VariantChangeType(&converted, &stored, 0, tag);
  VariantClear(&stored);
  if (FAILED(hr)) return hr;
  VariantClear(out);
  *out = converted;
  return S_OK;
}

// Multiplies the extents of all dimensions: bounds 1..2 and -1..1 give 2 * 3 = 6. A null array
// counts as 0 elements and succeeds; false means that a bound could not be read or the total
// exceeds 32 bits.
bool ArrayElementCount(SAFEARRAY* array, ULONG* count) {
  *count = 0;
  if (!array) return true;
  uint64_t n = 1;
  UINT dims = SafeArrayGetDim(array);
  for (UINT d = 1; d <= dims; ++d) {
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, d, &lower)) || FAILED(SafeArrayGetUBound(array, d, &upper))) return false;
    // Computed in 64 bits, since the full LONG range has 4294967296 values. An empty dimension
    // makes the product 0.
    n *= upper >= lower ? uint64_t(int64_t(upper) - lower + 1) : 0;
    // Tested in each round: n is then below 2^32 before the next multiplication, whose result
    // still fits in 64 bits.
    if (n > UINT32_MAX) return false;
  }
  *count = dims ? static_cast<ULONG>(n) : 0;
  return true;
}

// index is the flat position in storage order over all dimensions, not a subscript, so lower
// bounds play no part. *out is overwritten without being freed and receives a copy or reference of
// its own.
HRESULT ArrayElementAt(SAFEARRAY* array, ULONG index, VARIANT* out) {
  VariantInit(out);
  VARTYPE vt = VT_EMPTY;
  HRESULT hr = SafeArrayGetVartype(array, &vt);
  if (FAILED(hr)) return hr;
  ULONG count = 0;
  if (!ArrayElementCount(array, &count) || index >= count) return DISP_E_BADINDEX;
  UINT size = SafeArrayGetElemsize(array);
  void* data = nullptr;
  hr = SafeArrayAccessData(array, &data);
  if (FAILED(hr)) return hr;
  const unsigned char* p = static_cast<const unsigned char*>(data) + size_t(index) * size;
  switch (vt) {
    case VT_VARIANT:
      hr = VariantCopyInd(out, reinterpret_cast<const VARIANT*>(p));
      break;
    case VT_BSTR: {
      BSTR s = *reinterpret_cast<const BSTR*>(p);
      out->vt = VT_BSTR;
      out->bstrVal = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
      hr = (s && !out->bstrVal) ? E_OUTOFMEMORY : S_OK;
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      out->vt = vt;
      out->punkVal = *reinterpret_cast<IUnknown* const*>(p);
      // The caller will clear *out, which releases the pointer, so it needs a reference besides
      // the array's.
      if (out->punkVal) out->punkVal->AddRef();
      break;
    case VT_DECIMAL:
      std::memcpy(&out->decVal, p, sizeof(DECIMAL));
      // Must follow the copy: a DECIMAL covers the whole VARIANT, its first two bytes included,
      // where vt lies.
      out->vt = VT_DECIMAL;
      break;
    default:
      // The element size has to match the tag's width, because GetLe below reads size bytes and
      // takes them for the value.
      if (FixedWidthOf(vt) == 0 || FixedWidthOf(vt) != size) {
        hr = DISP_E_BADVARTYPE;
        break;
      }
      out->vt = vt;
      out->ullVal = GetLe(p, static_cast<int>(size));
      break;
  }
  // Reached from every case of the switch, so the lock taken by SafeArrayAccessData is always
  // given back.
  SafeArrayUnaccessData(array);
  if (FAILED(hr)) VariantClear(out);
  return hr;
}

}  // namespace hv::common
