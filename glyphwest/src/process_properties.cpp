/*
 * Keeps option values in a map under upper-cased names and reports misuse as CKSException with the
 * name put into a host string. Insert creates an entry, and Set and Get then work on it through
 * the same Upper key.
 */
#include "process_properties.h"

#include <cwctype>

#include "ks_exception.h"

namespace glyphwest {
namespace {

// The id fills the low bits of the code: 4007 is 0xFA7, giving 0x80040FA7.
CKSException NamedError(unsigned short id, const std::wstring& name) {
  std::wstring text = LoadHostString(id);
  size_t at = text.find(L"%s");
  if (at != std::wstring::npos) text.replace(at, 2, name);
  return CKSException(static_cast<HRESULT>(0x80040000u | id), text);
}

}  // namespace

std::wstring ProcessPropertyStore::Upper(const std::wstring& name) {
  std::wstring u = name;
  for (wchar_t& c : u) c = static_cast<wchar_t>(std::towupper(c));
  return u;
}

bool ProcessPropertyStore::Accepted(VARTYPE vt) {
  // The mask drops the array and by-reference flags, so an array of a refused type is refused too.
  VARTYPE base = vt & VT_TYPEMASK;
  return base != VT_VOID && base != VT_HRESULT && base != VT_CARRAY && base != VT_LPSTR && base != VT_LPWSTR &&
         base != VT_FILETIME;
}

void ProcessPropertyStore::Insert(const std::wstring& name, const VARIANT& value) {
  std::wstring key = Upper(name);
  if (entries_.count(key)) throw NamedError(4007, key);
  // A refused type adds no entry and raises no error; a later Set or Get of that name throws.
  if (!Accepted(value.vt)) return;
  entries_[key] = value;
}

void ProcessPropertyStore::Set(const std::wstring& name, const VARIANT& value) {
  std::wstring key = Upper(name);
  auto it = entries_.find(key);
  if (it == entries_.end() || !Accepted(value.vt)) throw NamedError(4007, key);
  // Working on a copy leaves the old value in place if a step fails. VariantCopyInd follows
  // references, so the entry does not point into the caller's memory.
  CComVariant copy;
  if (FAILED(VariantCopyInd(&copy, &value))) throw NamedError(4007, key);
  if (copy.vt == VT_DECIMAL && FAILED(copy.ChangeType(VT_R8))) throw NamedError(4007, key);
  it->second = copy;
}

void ProcessPropertyStore::Get(const std::wstring& name, VARIANT* value) const {
  std::wstring key = Upper(name);
  auto it = entries_.find(key);
  if (it == entries_.end()) throw NamedError(4002, key);
  // VariantInit frees nothing, so the caller must not pass a variant that still owns a string or
  // object.
  VariantInit(value);
  VariantCopy(value, &it->second);
}

bool ProcessPropertyStore::Contains(const std::wstring& name) const { return entries_.count(Upper(name)) != 0; }

}  // namespace glyphwest
