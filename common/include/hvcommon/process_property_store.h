// The named properties of a process object over IKSProcess: its defaults,
// what get_Properties and put_Properties read and change, and the first
// part of the object's stream form.
//
// Names are compared without regard to case and stored upper-cased.
// Values may be of any automation type except VT_VOID, VT_HRESULT,
// VT_CARRAY, VT_LPSTR, VT_LPWSTR and VT_FILETIME; VT_DECIMAL is stored as
// VT_R8.
//
// Stream form (little-endian): version (4 bytes, 0x700), count (4), then
// per entry the name as a counted string and the value as a value record:
// the type (2 bytes, VT_BYREF cleared) and its body (the fixed-size bytes,
// an object record, a counted string, or for arrays the number of
// dimensions (2), one (count, lower bound) pair of 4 bytes each per
// dimension, the last dimension first, and every element as a value record
// in storage order).  Streams of versions below 0x700 carry arrays as a
// count and that many value records; version 0x300 has no names and no
// count and cannot carry arrays.
//
// Loading from outside input: counts are checked against the bytes left,
// arrays nest at most 32 deep, and an object value is made through the
// registry by its class id and loads itself through its IPersistStream; a
// stream naming a class the registry does not know fails instead of
// leaving the class's bytes to be read as the next entries.
//
// Errors: CKSException 0x80040FA7 (string 4007) for a name that cannot be
// inserted or set, 0x80040FA2 (string 4002) for a missing name; a failing
// stream or COM call as _com_error with its HRESULT.
//
// Thread safety: none; the owning object's callers serialise their calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvcommon/stream_records.h"
#include "objidl.h"

class ProcessPropertyStore {
 public:
  static constexpr uint32_t kVersion = 0x700;

  void Insert(const std::wstring& name, const VARIANT& value);
  void Set(const std::wstring& name, const VARIANT& value);
  void Get(const std::wstring& name, VARIANT* value) const;
  bool Contains(const std::wstring& name) const;
  // The entry at `index` in name order; false (outputs unchanged) past the end.
  bool GetAt(size_t index, std::wstring* name, VARIANT* value) const;
  size_t Count() const { return entries_.size(); }

  void Save(IStream* stream) const;
  void Load(IStream* stream);

  // The name as the store keeps it.
  static std::wstring Key(const std::wstring& name);
  // Whether values of type `vt` may be stored.
  static bool Accepted(VARTYPE vt);

 private:
  std::map<std::wstring, CComVariant> entries_;
};
