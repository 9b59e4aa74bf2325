// What the repository's settings objects share: making one for a
// repository (its connection taken over), and copying texts.
#pragma once

#include "atlcom.h"
#include "wire/com_errors.h"
#include "server/database.h"

namespace repoclient {

// A new object of class T with the repository's connection; its IDispatch
// with one reference; *object the implementation.  Throws.
template <class T>
CComPtr<IDispatch> MakeForRepository(CHVDatabase& repository, CComObject<T>*& object) {
  object = nullptr;
  ThrowIfFailed(CComObject<T>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  object->InheritConnection(repository);
  return dispatch;
}

// The same, read from the server at once; a failed read is thrown.
template <class T>
CComPtr<IDispatch> MakeReadForRepository(CHVDatabase& repository) {
  CComObject<T>* object = nullptr;
  CComPtr<IDispatch> dispatch = MakeForRepository(repository, object);
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// A copy of the text keeping its length (null stays null); throws
// E_OUTOFMEMORY.
inline CComBSTR CopyText(BSTR text) {
  CComBSTR copy;
  if (text != nullptr) {
    copy.Attach(SysAllocStringLen(text, SysStringLen(text)));
    if (copy.m_str == nullptr) throw E_OUTOFMEMORY;
  }
  return copy;
}

}  // namespace repoclient
