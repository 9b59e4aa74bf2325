/*
 * Keeps named VARIANT values in a map and turns them into a byte stream and back. Names are
 * upper-cased on insertion and lookup, so callers may use any case. Insert and Set normalise a
 * value through Stored before it enters the map. Save walks the map and hands each value to
 * WriteValue, which calls itself again through WriteArray for array elements; Load mirrors this
 * with ReadValue and ReadArray. The two sides must take the same branches in step, because a
 * record carries no overall length by which a reader could skip it. Failures travel as exceptions
 * from the lowest helpers up to the caller.
 */
#include "property_store.h"

#include <cstring>
#include <vector>

#include "comdef.h"
#include "glypheast_ids.h"
#include "hvutf16.h"
#include "ks_exception.h"
#include "ole2.h"
#include "oleauto.h"
#include "winnls.h"

namespace {

// Save writes this version and Load refuses a higher one; ReadArray takes a lower one to mean the
// one-dimensional array layout.
constexpr DWORD kVersion = 0x700;
constexpr DWORD kOldVersion = 0x300;
// 16u << 20 is 16,777,216 bytes, and the terminating NUL counts towards it.
constexpr DWORD kMaxStringBytes = 16u << 20;
// The limit is on the product of the dimensions, so 256 x 256 still passes and 256 x 257 does not.
constexpr DWORD kMaxElements = 65536;
// The outermost array is read at depth 0, so depths 0 to 7 pass and a ninth level fails.
constexpr int kMaxDepth = 8;

// The by-reference bit is masked off first, so VT_BYREF | VT_I4 is judged as VT_I4. Callers differ
// on a refusal: Insert ignores the value, Set throws a CKSException and ReadValue raises E_FAIL.
bool Accepted(VARTYPE vt) {
  switch (vt & ~VT_BYREF) {
    case VT_VOID: case VT_HRESULT: case VT_CARRAY: case VT_LPSTR: case VT_LPWSTR: case VT_FILETIME:
      return false;
    default:
      return true;
  }
}

// The value as stored: by-reference values dereferenced, decimals as R8.
CComVariant Stored(const VARIANT& value) {
  CComVariant v;
  HRESULT hr = VariantCopyInd(&v, &value);
  if (FAILED(hr)) _com_issue_error(hr);
  if (v.vt == VT_DECIMAL) {
    // VariantChangeType allows source and target to be the same variant, so the decimal is
    // converted in place.
    hr = VariantChangeType(&v, &v, 0, VT_R8);
    if (FAILED(hr)) _com_issue_error(hr);
  }
  return v;
}

// ---- writing ----
void Write(IStream* s, const void* data, ULONG n) {
  ULONG done = 0;
  HRESULT hr = s->Write(data, n, &done);
  if (FAILED(hr)) _com_issue_error(hr);
  // A stream may report success after taking fewer bytes than asked; that counts as a full medium,
  // or the records after it would be out of step.
  if (done != n) _com_issue_error(STG_E_MEDIUMFULL);
}
void WriteU16(IStream* s, uint16_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  Write(s, b, 2);
}
void WriteU32(IStream* s, uint32_t v) {
  // Shifting fixes the byte order whatever the host's: 0x700 goes out as 00 07 00 00.
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Write(s, b, 4);
}
void WriteCounted(IStream* s, const std::wstring& text) {
  std::string bytes = hv::ToUtf16Le(text);
  // The NUL is part of the count, so "AB" is written as count 6 and an empty string as count 2.
  bytes.append(2, '\0');
  WriteU32(s, static_cast<uint32_t>(bytes.size()));
  Write(s, bytes.data(), static_cast<ULONG>(bytes.size()));
}

// The width of a number in the stream. WriteValue and ReadValue both rely on it, so a change here
// changes the stored format; 0 sends the type on to the object or text branch.
size_t FixedSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: case VT_UI2: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    default: return 0;
  }
}

void WriteValue(IStream* s, const VARIANT& in);

void WriteObject(IStream* s, IUnknown* object) {
  if (!object) {
    CLSID none{};
    Write(s, &none, sizeof none);  // GUID fields as stored: all zero either way
    return;
  }
  // OleSaveToStream writes the class id ahead of the object's data, the order ReadObject depends
  // on.
  CComPtr<IPersistStream> persist;
  if (SUCCEEDED(object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist)))) {
    HRESULT hr = OleSaveToStream(persist, s);
    if (FAILED(hr)) _com_issue_error(hr);
    return;
  }
  // An object without IPersistStream may still offer IPersistStreamInit. The class id is then
  // written by hand to give the same layout, and an object with neither interface fails the save.
  CComPtr<IPersistStreamInit> init;
  if (FAILED(object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&init))))
    _com_issue_error(E_FAIL);
  CLSID clsid{};
  HRESULT hr = init->GetClassID(&clsid);
  if (SUCCEEDED(hr)) hr = WriteClassStm(s, clsid);
  // FALSE leaves the object's dirty flag alone, since this stream need not be the object's own
  // storage.
  if (SUCCEEDED(hr)) hr = init->Save(s, FALSE);
  if (FAILED(hr)) _com_issue_error(hr);
}

void WriteArray(IStream* s, SAFEARRAY* sa, VARTYPE elementType) {
  // Zero dimensions stand for a null array; ReadArray gives back a null array for them.
  if (!sa) {
    WriteU16(s, 0);
    return;
  }
  UINT dims = SafeArrayGetDim(sa);
  WriteU16(s, static_cast<uint16_t>(dims));
  size_t total = 1;
  for (UINT i = 0; i < dims; ++i) {
    WriteU32(s, sa->rgsabound[i].cElements);
    // A negative lower bound survives the cast: -1 is written as FF FF FF FF and ReadArray casts
    // it back to LONG.
    WriteU32(s, static_cast<uint32_t>(sa->rgsabound[i].lLbound));
    total *= sa->rgsabound[i].cElements;
  }
  UINT size = SafeArrayGetElemsize(sa);
  const uint8_t* data = static_cast<const uint8_t*>(sa->pvData);
  // Elements are taken in memory order as one flat run, which is the order ReadArray fills them
  // in.
  for (size_t i = 0; i < total; ++i) {
    const uint8_t* element = data + i * size;
    if (elementType == VT_VARIANT) {
      WriteValue(s, *reinterpret_cast<const VARIANT*>(element));
    } else {
      VARIANT v;  // borrows the element's value: never cleared
      VariantInit(&v);
      v.vt = elementType;
      std::memcpy(&v.llVal, element, size < sizeof v.llVal ? size : sizeof v.llVal);
      WriteValue(s, v);
    }
  }
}

// The type word comes first because ReadValue chooses its branch by it. Arrays are tested before
// the other forms, as their type is a flag combined with the element type.
void WriteValue(IStream* s, const VARIANT& in) {
  CComVariant v = Stored(in);
  VARTYPE vt = v.vt;
  WriteU16(s, vt);
  if (vt & VT_ARRAY) return WriteArray(s, v.parray, static_cast<VARTYPE>(vt & ~VT_ARRAY));
  if (size_t n = FixedSize(vt)) {
    uint8_t b[8];
    uint64_t raw = 0;
    std::memcpy(&raw, &v.llVal, n);
    // Lowest byte first: a VT_I4 of 258 becomes 02 01 00 00.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(raw >> (8 * i));
    return Write(s, b, static_cast<ULONG>(n));
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return WriteObject(s, v.punkVal);
  CComVariant text;
  // A value with no text form, such as VT_NULL, still gets an empty counted string, because
  // ReadValue reads one for such types too.
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)) || text.vt != VT_BSTR) {
    WriteCounted(s, std::wstring());
    return;
  }
  // The length comes from the BSTR itself, so embedded NULs are written; a null BSTR has length 0
  // and gives an empty string.
  WriteCounted(s, std::wstring(text.bstrVal ? text.bstrVal : L"", SysStringLen(text.bstrVal)));
}

// ---- reading ----
void Read(IStream* s, void* data, ULONG n) {
  ULONG done = 0;
  HRESULT hr = s->Read(data, n, &done);
  if (FAILED(hr)) _com_issue_error(hr);
  // Reaching the end of a stream can count as success with fewer bytes, so the count is checked as
  // well.
  if (done != n) _com_issue_error(E_FAIL);
}
uint16_t ReadU16(IStream* s) {
  uint8_t b[2];
  Read(s, b, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t ReadU32(IStream* s) {
  uint8_t b[4];
  Read(s, b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
std::wstring ReadCounted(IStream* s) {
  uint32_t n = ReadU32(s);
  if (n == 0) return std::wstring();
  // An odd count cannot be UTF-16. Both tests come before the buffer is allocated, so a bad count
  // costs no memory.
  if (n > kMaxStringBytes || n % 2 != 0) _com_issue_error(E_FAIL);
  std::vector<uint8_t> bytes(n);
  Read(s, bytes.data(), n);
  std::wstring text = hv::FromUtf16Le(bytes.data(), n);
  // One NUL is removed, the one WriteCounted adds; a text stored without it is accepted too.
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

CComVariant ReadValue(IStream* s, DWORD version, int depth);

CComVariant ReadArray(IStream* s, DWORD version, int depth) {
  if (version == kOldVersion || depth >= kMaxDepth) _com_issue_error(E_FAIL);
  std::vector<SAFEARRAYBOUND> bounds;
  // The earlier layout has a bare count and no lower bound, so it becomes one dimension starting
  // at 0.
  if (version < kVersion) {
    uint32_t n = ReadU32(s);
    if (n > kMaxElements) _com_issue_error(E_FAIL);
    bounds.push_back({n, 0});
  } else {
    uint16_t dims = ReadU16(s);
    if (dims == 0) {
      CComVariant none;
      none.vt = VT_ARRAY | VT_VARIANT;
      none.parray = nullptr;
      return none;
    }
    uint64_t total = 1;
    for (uint16_t i = 0; i < dims; ++i) {
      SAFEARRAYBOUND b;
      b.cElements = ReadU32(s);
      b.lLbound = static_cast<LONG>(ReadU32(s));
      total *= b.cElements;
      // Checked after each factor: the product is at most 65,536 before a 32-bit count multiplies
      // it, so 64 bits cannot overflow.
      if (total > kMaxElements) _com_issue_error(E_FAIL);
      bounds.push_back(b);
    }
  }
  // SafeArrayCreate takes the bounds first dimension first; they are
  // stored last dimension first, as the array holds them.
  std::vector<SAFEARRAYBOUND> create(bounds.rbegin(), bounds.rend());
  SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, static_cast<UINT>(create.size()), create.data());
  if (!sa) _com_issue_error(E_OUTOFMEMORY);
  // The variant owns the array before the first element is read, so an exception further down
  // destroys the array with it.
  CComVariant result;
  result.vt = VT_ARRAY | VT_VARIANT;
  result.parray = sa;
  size_t total = 1;
  for (const SAFEARRAYBOUND& b : bounds) total *= b.cElements;
  VARIANT* elements = static_cast<VARIANT*>(sa->pvData);
  for (size_t i = 0; i < total; ++i) {
    // Elements carry their own types, so the array comes back as an array of VARIANTs whatever
    // element type was saved.
    CComVariant e = ReadValue(s, version, depth + 1);
    HRESULT hr = VariantCopy(&elements[i], &e);
    if (FAILED(hr)) _com_issue_error(hr);
  }
  return result;
}

CComVariant ReadObject(IStream* s, VARTYPE vt) {
  CLSID clsid{};
  Read(s, &clsid, sizeof clsid);
  CComVariant v;
  v.vt = vt;
  v.punkVal = nullptr;
  if (clsid == CLSID{}) return v;
  // OleLoadFromStream reads the class id itself, so the stream steps back over the 16 bytes just
  // looked at.
  LARGE_INTEGER back;
  back.QuadPart = -static_cast<LONGLONG>(sizeof clsid);
  HRESULT hr = s->Seek(back, STREAM_SEEK_CUR, nullptr);
  if (FAILED(hr)) _com_issue_error(hr);
  IUnknown* object = nullptr;
  hr = OleLoadFromStream(s, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, reinterpret_cast<void**>(&object));
  if (hr == REGDB_E_CLASSNOTREG) return v;  // a class this machine lacks: no object
  if (FAILED(hr)) _com_issue_error(hr);
  // The variant takes over the reference that the load returned, so there is no AddRef here.
  v.punkVal = object;
  return v;
}

CComVariant ReadValue(IStream* s, DWORD version, int depth) {
  VARTYPE vt = ReadU16(s);
  if (vt & VT_ARRAY) return ReadArray(s, version, depth);
  CComVariant v;
  if (size_t n = FixedSize(vt)) {
    uint8_t b[8];
    Read(s, b, static_cast<ULONG>(n));
    uint64_t raw = 0;
    for (size_t i = 0; i < n; ++i) raw |= uint64_t(b[i]) << (8 * i);
    v.vt = vt;
    v.llVal = 0;
    std::memcpy(&v.llVal, &raw, n);
    return v;
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return ReadObject(s, vt);
  // VT_EMPTY and VT_NULL have a text as well; it is read before the type is looked at so that the
  // stream stands at the next record.
  std::wstring text = ReadCounted(s);
  if (vt == VT_EMPTY || vt == VT_NULL) {
    v.vt = vt;
    return v;
  }
  if (!Accepted(vt)) _com_issue_error(E_FAIL);
  CComVariant str(text.c_str());
  if (vt == VT_BSTR) return str;
  HRESULT hr = VariantChangeType(&v, &str, 0, vt);
  if (FAILED(hr)) _com_issue_error(hr);
  return v;
}

}  // namespace

std::wstring ProcessPropertyStore::Upper(const std::wstring& name) {
  std::wstring upper = name;
  // The upper-casing works in place, character by character, so the length stays the same.
  if (!upper.empty()) CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

// A type that is not accepted is dropped without an error, even when the name is already taken. A
// duplicate name throws and leaves the old value.
void ProcessPropertyStore::Insert(const std::wstring& name, const VARIANT& value) {
  std::wstring key = Upper(name);
  if (!Accepted(value.vt)) return;
  if (entries_.count(key)) throw CKSException(glypheast::CodeOf(glypheast::kStrCannotInsert),
                                              glypheast::FormatProgramString(glypheast::kStrCannotInsert, key).c_str());
  entries_.emplace(key, Stored(value));
}

// Replaces the value of an existing name and does not add one. Stored runs before the assignment,
// so a failed conversion keeps the old value.
void ProcessPropertyStore::Set(const std::wstring& name, const VARIANT& value) {
  std::wstring key = Upper(name);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Accepted(value.vt))
    throw CKSException(glypheast::CodeOf(glypheast::kStrCannotInsert),
                       glypheast::FormatProgramString(glypheast::kStrCannotInsert, key).c_str());
  it->second = Stored(value);
}

CComVariant ProcessPropertyStore::Get(const std::wstring& name) const {
  std::wstring key = Upper(name);
  auto it = entries_.find(key);
  if (it == entries_.end())
    throw CKSException(glypheast::CodeOf(glypheast::kStrNoSuchProperty),
                       glypheast::FormatProgramString(glypheast::kStrNoSuchProperty, key).c_str());
  return it->second;
}

bool ProcessPropertyStore::Contains(const std::wstring& name) const { return entries_.count(Upper(name)) != 0; }

// The index counts in name order and the walk starts from the beginning, so the cost grows with
// the index. The outputs stay untouched when it returns false.
bool ProcessPropertyStore::GetAt(size_t index, std::wstring* name, CComVariant* value) const {
  if (index >= entries_.size()) return false;
  auto it = entries_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  *name = it->first;
  *value = it->second;
  return true;
}

void ProcessPropertyStore::Save(IStream* stream) const {
  WriteU32(stream, kVersion);
  WriteU32(stream, static_cast<uint32_t>(entries_.size()));
  for (const auto& [name, value] : entries_) {
    WriteCounted(stream, name);
    WriteValue(stream, value);
  }
}

// Entries are merged into the map: a name already there gets the new value, and one missing from
// the stream keeps its own. A failure part way leaves the entries read so far in place.
void ProcessPropertyStore::Load(IStream* stream) {
  DWORD version = ReadU32(stream);
  if (version > kVersion) _com_issue_error(E_FAIL);
  try {
    if (version == kOldVersion) {
      // This version stores neither names nor a count, so the properties must already have been
      // inserted, with the names that were there at saving.
      for (auto& entry : entries_) entry.second = ReadValue(stream, version, 0);
      return;
    }
    uint32_t count = ReadU32(stream);
    for (uint32_t i = 0; i < count; ++i) {
      std::wstring name = ReadCounted(stream);
      CComVariant value = ReadValue(stream, version, 0);
      entries_[name] = value;
    }
  } catch (const _com_error&) {
    throw;
  } catch (...) {
    // Other exceptions, such as a failed allocation, become a COM error, so callers have one
    // exception type to handle.
    _com_issue_error(E_FAIL);
  }
}
