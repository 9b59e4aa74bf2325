// The installed WMI provider, the default one that answers "not
// available", and CoSetProxyBlanket.
#include "hvwmi.h"

#include <mutex>

namespace hv {
namespace {

class UnavailableWmiProvider : public WmiProvider {
 public:
  HRESULT CreateLocator(IWbemLocator** locator) override {
    if (locator != nullptr) *locator = nullptr;
    return WBEM_E_NOT_AVAILABLE;
  }
};

// The lock and the provider are function-local statics, built on first use, so a call made during
// another file's static initialisation still finds them constructed.
std::mutex& ProviderLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<WmiProvider>& InstalledProvider() {
  static std::shared_ptr<WmiProvider> provider;
  return provider;
}

}  // namespace

void SetWmiProvider(std::shared_ptr<WmiProvider> provider) {
  std::lock_guard<std::mutex> hold(ProviderLock());
  // A null pointer is a valid argument: it uninstalls the provider, and CreateWbemLocator then
  // falls back to the "not available" answer.
  InstalledProvider() = std::move(provider);
}

HRESULT CreateWbemLocator(IWbemLocator** locator) {
  if (locator == nullptr) return E_POINTER;
  *locator = nullptr;
  std::shared_ptr<WmiProvider> provider;
  {
    // The lock covers only the copy of the pointer. The copy keeps the provider alive if another
    // thread replaces it meanwhile, and CreateLocator runs unlocked, so it may itself call
    // SetWmiProvider without deadlock.
    std::lock_guard<std::mutex> hold(ProviderLock());
    provider = InstalledProvider();
  }
  if (!provider) {
    UnavailableWmiProvider unavailable;
    return unavailable.CreateLocator(locator);
  }
  return provider->CreateLocator(locator);
}

}  // namespace hv

extern "C" HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                     DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthInfo, DWORD dwCapabilities) {
  if (pProxy == nullptr) return E_INVALIDARG;
  IClientSecurity* security = nullptr;
  // A proxy that doesn't offer IClientSecurity has no blanket to set, which counts as success.
  if (FAILED(pProxy->QueryInterface(hv_uuidof<IClientSecurity>(), reinterpret_cast<void**>(&security))) ||
      security == nullptr)
    return S_OK;
  HRESULT hr = security->SetBlanket(pProxy, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel, dwImpLevel,
                                    pAuthInfo, dwCapabilities);
  security->Release();
  return hr;
}
