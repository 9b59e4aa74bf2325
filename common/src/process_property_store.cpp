#include "hvcommon/process_property_store.h"

#include "combaseapi_activation.h"
#include "hvcommon/ks_exception.h"
#include "hvcommon/stream_records.h"
#include "winnls.h"

namespace {

constexpr WORD kIdNoProperty = 4002;
constexpr WORD kIdCannotInsert = 4007;
constexpr int kMaxArrayNesting = 32;

[[noreturn]] void ThrowNamed(WORD id, const std::wstring& name) {
  throw CKSException(KSCodeOfId(id), hv::common::FormatModuleString(id, name));
}

void Check(HRESULT hr) {
  if (FAILED(hr)) throw _com_error(hr);
}

// A value as stored: the indirection taken away, VT_DECIMAL as VT_R8.
CComVariant Stored(const VARIANT& value) {
  CComVariant plain;
  Check(hv::common::ValueOf(value, &plain));
  if (plain.vt != VT_DECIMAL) return plain;
  CComVariant real;
  Check(VariantChangeType(&real, &plain, 0, VT_R8));
  return real;
}

void WriteValue(hv::common::StreamWriter& w, const VARIANT& value, int depth);

void WriteArray(hv::common::StreamWriter& w, SAFEARRAY* array, int depth) {
  if (!array) {
    Check(w.U16(0));
    return;
  }
  UINT dims = SafeArrayGetDim(array);
  Check(w.U16(static_cast<uint16_t>(dims)));
  for (UINT d = dims; d >= 1; --d) {
    LONG lower = 0, upper = -1;
    Check(SafeArrayGetLBound(array, d, &lower));
    Check(SafeArrayGetUBound(array, d, &upper));
    Check(w.U32(static_cast<uint32_t>(int64_t(upper) - lower + 1)));
    Check(w.I32(lower));
  }
  ULONG count = 0;
  if (!hv::common::ArrayElementCount(array, &count)) throw _com_error(E_INVALIDARG);
  for (ULONG i = 0; i < count; ++i) {
    CComVariant element;
    Check(hv::common::ArrayElementAt(array, i, &element));
    WriteValue(w, element, depth + 1);
  }
}

void WriteValue(hv::common::StreamWriter& w, const VARIANT& value, int depth) {
  if (depth > kMaxArrayNesting) throw _com_error(E_INVALIDARG);
  CComVariant plain;
  Check(hv::common::ValueOf(value, &plain));
  Check(w.U16(plain.vt));
  if (plain.vt & VT_ARRAY)
    WriteArray(w, plain.parray, depth);
  else
    Check(hv::common::WriteValueBody(w, plain));
}

void ReadValue(hv::common::StreamReader& r, uint32_t version, VARIANT* out, int depth) {
  if (depth > kMaxArrayNesting) throw _com_error(E_FAIL);
  uint16_t tag = 0;
  if (FAILED(r.U16(&tag))) throw _com_error(E_FAIL);
  if (!(tag & VT_ARRAY)) {
    Check(hv::common::ReadValueBody(r, tag, {}, out));
    return;
  }
  if (version == 0x300) throw _com_error(E_FAIL);
  std::vector<SAFEARRAYBOUND> bounds;
  uint64_t total = 1;
  if (version < ProcessPropertyStore::kVersion) {
    uint32_t n = 0;
    Check(r.Count(&n, 2));
    bounds.push_back({n, 0});
    total = n;
  } else {
    uint16_t dims = 0;
    Check(r.U16(&dims));
    if (dims == 0) {
      VariantClear(out);
      out->vt = VT_ARRAY | VT_VARIANT;
      out->parray = nullptr;
      return;
    }
    if (uint64_t(dims) * 8 > r.left()) throw _com_error(E_FAIL);
    bounds.resize(dims);
    // Stored last dimension first; SafeArrayCreate takes dimension 1 first.
    for (uint16_t k = 0; k < dims; ++k) {
      SAFEARRAYBOUND& b = bounds[dims - 1 - k];
      uint32_t count = 0;
      int32_t lower = 0;
      Check(r.U32(&count));
      Check(r.I32(&lower));
      b.cElements = count;
      b.lLbound = lower;
      total *= count;
      if (total * 2 > r.left()) throw _com_error(E_FAIL);  // every element takes at least its type
    }
  }
  // The elements are read before the array is made: memory follows what
  // the stream holds, not what its bounds claim.
  std::vector<CComVariant> read;
  for (uint64_t i = 0; i < total; ++i) {
    CComVariant element;
    ReadValue(r, version, &element, depth + 1);
    read.push_back(std::move(element));
  }
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, static_cast<UINT>(bounds.size()), bounds.data());
  if (!array) throw _com_error(E_OUTOFMEMORY);
  VARIANT* elements = static_cast<VARIANT*>(array->pvData);
  for (uint64_t i = 0; i < total; ++i) {
    elements[i] = read[i];
    VariantInit(&read[i]);  // moved into the array
  }
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
}

}  // namespace

std::wstring ProcessPropertyStore::Key(const std::wstring& name) {
  std::wstring key = name;
  if (!key.empty()) CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

bool ProcessPropertyStore::Accepted(VARTYPE vt) {
  switch (vt & VT_TYPEMASK) {
    case VT_VOID: case VT_HRESULT: case VT_CARRAY: case VT_LPSTR: case VT_LPWSTR: case VT_FILETIME: return false;
    default: return true;
  }
}

void ProcessPropertyStore::Insert(const std::wstring& name, const VARIANT& value) {
  std::wstring key = Key(name);
  if (!Accepted(value.vt)) return;
  if (entries_.count(key)) ThrowNamed(kIdCannotInsert, name);
  entries_.emplace(key, Stored(value));
}

void ProcessPropertyStore::Set(const std::wstring& name, const VARIANT& value) {
  auto it = entries_.find(Key(name));
  if (it == entries_.end() || !Accepted(value.vt)) ThrowNamed(kIdCannotInsert, name);
  it->second = Stored(value);
}

void ProcessPropertyStore::Get(const std::wstring& name, VARIANT* value) const {
  auto it = entries_.find(Key(name));
  if (it == entries_.end()) ThrowNamed(kIdNoProperty, name);
  VariantClear(value);
  Check(VariantCopy(value, &it->second));
}

bool ProcessPropertyStore::Contains(const std::wstring& name) const { return entries_.count(Key(name)) != 0; }

bool ProcessPropertyStore::GetAt(size_t index, std::wstring* name, VARIANT* value) const {
  if (index >= entries_.size()) return false;
  auto it = entries_.begin();
  std::advance(it, static_cast<ptrdiff_t>(index));
  *name = it->first;
  VariantClear(value);
  Check(VariantCopy(value, &it->second));
  return true;
}

void ProcessPropertyStore::Save(IStream* stream) const {
  hv::common::StreamWriter w(stream);
  Check(w.U32(kVersion));
  Check(w.U32(static_cast<uint32_t>(entries_.size())));
  for (const auto& [name, value] : entries_) {
    CComBSTR text{std::wstring_view(name)};
    Check(w.CountedString(text));
    WriteValue(w, value, 0);
  }
}

void ProcessPropertyStore::Load(IStream* stream) {
  hv::common::StreamReader r(stream);
  uint32_t version = 0;
  Check(r.U32(&version));
  if (version > kVersion) throw _com_error(E_FAIL);
  try {
    if (version == 0x300) {
      for (auto& [name, value] : entries_) ReadValue(r, version, &value, 0);
      return;
    }
    uint32_t count = 0;
    Check(r.Count(&count, 4 + 2));
    for (uint32_t i = 0; i < count; ++i) {
      CComBSTR name;
      Check(r.CountedString(&name));
      std::wstring key = Key(std::wstring(name.view()));
      CComVariant& value = entries_[key];
      ReadValue(r, version, &value, 0);
    }
  } catch (const _com_error&) {
    throw;
  } catch (const CKSException&) {
    throw;
  } catch (...) {
    throw _com_error(E_FAIL);
  }
}
