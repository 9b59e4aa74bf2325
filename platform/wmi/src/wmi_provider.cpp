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
  InstalledProvider() = std::move(provider);
}

HRESULT CreateWbemLocator(IWbemLocator** locator) {
  if (locator == nullptr) return E_POINTER;
  *locator = nullptr;
  std::shared_ptr<WmiProvider> provider;
  {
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

extern "C" HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  return pProxy == nullptr ? E_INVALIDARG : S_OK;
}
