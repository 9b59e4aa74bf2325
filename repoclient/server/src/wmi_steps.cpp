#include "server/wmi_steps.h"

namespace repoclient {

HRESULT RunWmiQuery(IWbemServices* services, const wchar_t* className, const std::wstring& query, LONG flags,
                    ULONG* objects) {
  *objects = 0;
  CComPtr<IWbemClassObject> classObject;
  CComBSTR path(className);
  HRESULT hr = services->GetObject(path, 0, nullptr, &classObject, nullptr);
  if (FAILED(hr)) return hr;
  CComPtr<IWbemClassObject> instance;
  hr = classObject->SpawnInstance(0, &instance);
  if (FAILED(hr)) return hr;
  CComPtr<IEnumWbemClassObject> results;
  CComBSTR language(L"WQL"), text(query.c_str());
  hr = services->ExecQuery(language, text, flags, nullptr, &results);
  if (FAILED(hr)) return hr;
  if (!results) return WBEM_E_FAILED;
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    hr = results->Next(WBEM_INFINITE, 1, &object, &returned);
    if (FAILED(hr)) return hr;
    if (returned == 0) break;
    ++*objects;
    if (object != nullptr) object->Release();
  }
  return hr;
}

HRESULT WriteWmiProperty(IWbemServices* services, const wchar_t* className, const wchar_t*, BSTR, const VARIANT&) {
  CComPtr<IWbemClassObject> classObject;
  CComBSTR path(className);
  HRESULT hr = services->GetObject(path, 0, nullptr, &classObject, nullptr);
  if (FAILED(hr)) return hr;
  CComPtr<IWbemClassObject> instance;
  hr = classObject->SpawnInstance(0, &instance);
  if (FAILED(hr)) return hr;
  // The layer has no property write and no PutInstance.
  return E_NOTIMPL;
}

std::wstring WqlStringLiteral(const std::wstring& text) {
  std::wstring out = L"'";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'\'') out += L'\\';
    out += c;
  }
  return out + L"'";
}

}  // namespace repoclient
