// The named option values of a process object: names compared without
// regard to case and stored upper-cased; Set and Get only for names that
// were inserted.
//
// Thread safety: one object per process object, no lock (its apartment
// serialises the calls).
#pragma once

#include <map>
#include <string>

#include "atlbase.h"
#include "atlcom.h"

namespace glyphwest {

class ProcessPropertyStore {
 public:
  // Throws CKSException 0x80040FA7 for a name already present.
  void Insert(const std::wstring& name, const VARIANT& value);
  // Throws 0x80040FA7 for a name not present or a refused type.
  void Set(const std::wstring& name, const VARIANT& value);
  // Throws 0x80040FA2 for a name not present.
  void Get(const std::wstring& name, VARIANT* value) const;
  bool Contains(const std::wstring& name) const;

  static std::wstring Upper(const std::wstring& name);

 private:
  static bool Accepted(VARTYPE vt);
  std::map<std::wstring, CComVariant> entries_;
};

}  // namespace glyphwest
