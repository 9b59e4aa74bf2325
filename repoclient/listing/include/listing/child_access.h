// GetItemDispatch: the element of an owned child-object list (an ordered
// list of counted references in which an entry may be empty) by a 1-based
// index, as its IDispatch: the routine behind the Item members of the
// classes that own such lists.
//
// Failures are thrown: an index outside 1..size gives 0x80040410 (the
// result untouched); a failed IDispatch query of the element its code.  An
// empty entry stores null in the result.
//
// Thread safety: the caller guards the list.
#pragma once

#include "atlbase.h"
#include "protocol/com_errors.h"

namespace repoclient {

template <class List>
void GetItemDispatch(const List& list, LONG index, IDispatch** result) {
  const ULONG i = static_cast<ULONG>(index - 1);  // index 0 and below are out of range too
  if (list.empty() || i >= list.size()) throw static_cast<HRESULT>(0x80040410u);
  const auto& entry = list[i];
  if (!entry) {
    if (result != nullptr) *result = nullptr;
    return;
  }
  IDispatch* dispatch = nullptr;
  HRESULT hr = entry->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr) || dispatch == nullptr) throw FAILED(hr) ? hr : static_cast<HRESULT>(E_FAIL);
  if (result != nullptr) {
    *result = dispatch;  // the query's reference goes to the caller
  } else {
    dispatch->Release();
  }
}

}  // namespace repoclient
