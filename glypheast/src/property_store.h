// ProcessPropertyStore: the named properties of a process object, with
// their stream form.
//
// Names are stored upper-cased (the platform's locale-aware upper-casing)
// and kept in name order.  A value may have any VARIANT type except
// VT_VOID, VT_HRESULT, VT_CARRAY, VT_LPSTR, VT_LPWSTR and VT_FILETIME; a
// VT_DECIMAL value is stored as VT_R8.
//
// Stream form (little-endian): u32 version 0x700, u32 count, then per
// entry the name as a counted string (u32 byte count with the two-byte NUL,
// UTF-16LE characters, NUL) and the value as a value record (u16 type, then
// its bytes: 1, 2, 4 or 8 for numbers; an object through its persistence,
// 16 zero bytes for none; an array as u16 dimensions, the bounds and every
// element as a value record; anything else as its text in a counted
// string).  Load also reads the older versions 0x300 (values only, in name
// order) and those below 0x700 (arrays as u32 count and elements).
//
// Bad streams: every count is checked before anything is allocated for it
// (strings at most 16 MiB, arrays at most 65,536 elements, arrays nested at
// most 8 deep); a short or failed read raises a COM error (E_FAIL for a
// short one).
//
// Failures are raised as CKSException (0x80040FA7 cannot insert or set,
// 0x80040FA2 no such property) or _com_error.  Not thread-safe: the owning
// object's callers serialise their calls.
#pragma once

#include <map>
#include <string>

#include "atlbase.h"
#include "objidl.h"

class ProcessPropertyStore {
 public:
  void Insert(const std::wstring& name, const VARIANT& value);
  void Set(const std::wstring& name, const VARIANT& value);
  // A copy of the value.
  CComVariant Get(const std::wstring& name) const;
  bool Contains(const std::wstring& name) const;
  bool GetAt(size_t index, std::wstring* name, CComVariant* value) const;
  size_t Count() const { return entries_.size(); }

  void Save(IStream* stream) const;
  void Load(IStream* stream);

  static std::wstring Upper(const std::wstring& name);

 private:
  std::map<std::wstring, CComVariant> entries_;
};
