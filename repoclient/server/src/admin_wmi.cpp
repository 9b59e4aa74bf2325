/*
 * Runs one method of a WMI class over an open connection, and raises that connection's protection
 * for calls that carry a password. RunWmiMethod fetches the class, spawns an instance of the
 * method's input parameters, fills it and executes. Failures before execution are handed back
 * through prepared; a failed execution or a nonzero ReturnValue is thrown. Where privacy is
 * needed, RequirePacketPrivacy has to run first on the same services pointer.
 */
#include "server/admin_wmi.h"

#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

void RunWmiMethod(IWbemServices* services, const wchar_t* className, const wchar_t* method,
                  const WmiParameters& parameters, HRESULT* prepared) {
  *prepared = S_OK;
  CComBSTR path(className), name(method);
  CComPtr<IWbemClassObject> classObject, inClass, in;
  HRESULT hr = services->GetObject(path, 0, nullptr, &classObject, nullptr);
  if (SUCCEEDED(hr) && !classObject) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = classObject->GetMethod(method, 0, &inClass, nullptr);
  if (SUCCEEDED(hr) && !inClass) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = inClass->SpawnInstance(0, &in);
  if (SUCCEEDED(hr) && !in) hr = E_FAIL;
  for (const auto& [parameter, value] : parameters) {
    // Stops at the first refused value, so a partly filled instance is not executed.
    if (FAILED(hr)) break;
    hr = in->Put(parameter, 0, const_cast<VARIANT*>(static_cast<const VARIANT*>(&value)), 0);
  }
  if (FAILED(hr)) {
    *prepared = hr;
    return;
  }
  CComPtr<IWbemClassObject> out;
  ThrowIfFailed(services->ExecMethod(path, name, 0, nullptr, in, &out, nullptr));
  // The method ran; what it reports is its result.
  if (!out) return;
  CComVariant result;
  // A ReturnValue that is absent or not a 32-bit integer counts as success.
  if (FAILED(out->Get(L"ReturnValue", 0, &result, nullptr, nullptr))) return;
  LONG code = 0;
  if (result.vt == VT_I4) code = result.lVal;
  else if (result.vt == VT_UI4) code = static_cast<LONG>(result.ulVal);
  else return;
  if (code == 0) return;
  TraceA("WMI Error: %ls.%ls returned %d", className, method, static_cast<int>(code));
  // A negative code is already a failing HRESULT. A positive one, such as 5, would read as
  // success, so E_FAIL replaces it.
  throw code < 0 ? static_cast<HRESULT>(code) : static_cast<HRESULT>(E_FAIL);
}

void RequirePacketPrivacy(IWbemServices* services) {
  HRESULT hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    TraceA("WMI Error: packet privacy refused (HRESULT=%d); the password is not sent", static_cast<int>(hr));
    throw static_cast<HRESULT>(E_ACCESSDENIED);
  }
}

}  // namespace repoclient
