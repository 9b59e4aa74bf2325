/*
 * Builds the list of known servers from the service points that a directory provider reports. Init
 * drops rows that failed or belong to another class, reads the port from the binding text, skips
 * duplicates and appends CHVServer objects. When the provider answers E_FAIL, the local computer
 * is listed instead. The provider sits in one shared slot behind a lock, so SetDirectoryProvider
 * has to run before Init to affect it.
 */
#include <set>

#include "wire/com_errors.h"
#include "wire/trace.h"
#include "server/database_collection.h"
#include "server/directory_provider.h"
#include "server/server_object.h"
#include "server/server_settings.h"
#include "hvhost.h"
#include "winbase.h"

namespace repoclient {

namespace {

// The default provider. Its E_FAIL is the one code that makes Init fall back to the local
// computer.
class NoDirectory : public DirectoryProvider {
 public:
  HRESULT SearchServicePoints(const std::wstring&, std::vector<DirectoryServicePoint>&) override { return E_FAIL; }
};

// A static inside a function is created on first use, so the lock and the slot work even when
// called during static initialization.
std::mutex& ProviderLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<DirectoryProvider>& ProviderSlot() {
  static std::shared_ptr<DirectoryProvider> provider = std::make_shared<NoDirectory>();
  return provider;
}

// Prefixes match, in either case: "http" and "HT" pass, and so does an empty key. "HTTPS" fails
// because it is longer than four characters.
bool StartsWithHttpKey(const std::wstring& key) {
  // The key compared over its own length with the start of "HTTP".
  static const wchar_t kHttp[] = L"HTTP";
  if (key.size() > 4) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (towupper(key[i]) != static_cast<wint_t>(kHttp[i])) return false;
  return true;
}

}  // namespace

void SetDirectoryProvider(std::shared_ptr<DirectoryProvider> provider) {
  std::lock_guard<std::mutex> hold(ProviderLock());
  ProviderSlot() = provider ? std::move(provider) : std::make_shared<NoDirectory>();
}

std::shared_ptr<DirectoryProvider> GetDirectoryProvider() {
  std::lock_guard<std::mutex> hold(ProviderLock());
  // The caller gets its own reference, so a provider replaced during a search lives until that
  // search ends.
  return ProviderSlot();
}

// For "HTTPS=443,HTTP=8080" the first item is passed over and the second sets *port to 8080. *port
// is left untouched when the result is false.
bool ParseHttpBindingPort(const std::wstring& binding, LONG* port) {
  size_t at = 0;
  while (at < binding.size()) {
    size_t comma = binding.find(L',', at);
    // The last item counts as well, with or without a comma after it.
    size_t end = comma == std::wstring::npos ? binding.size() : comma;
    std::wstring item = binding.substr(at, end - at);
    size_t equals = item.find(L'=');
    if (equals != std::wstring::npos && StartsWithHttpKey(item.substr(0, equals))) {
      std::wstring value = item.substr(equals + 1);
      if (value.empty() || value.size() > 15) return false;
      *port = static_cast<LONG>(wcstol(value.c_str(), nullptr, 10));
      return true;
    }
    if (comma == std::wstring::npos) break;
    at = comma + 1;
  }
  return false;
}

CHVServerCollection::CHVServerCollection() { TraceA("CHVServerCollection::CHVServerCollection"); }
CHVServerCollection::~CHVServerCollection() { TraceA("CHVServerCollection::~CHVServerCollection"); }

CComPtr<IDispatch> CHVServerCollection::CreateEmpty() {
  return CreateCollection<CHVServerCollection>();
}

CHVServerCollection* CHVServerCollection::FromDispatch(IDispatch* list) {
  return CollectionOf<CHVServerCollection>(list);
}

HRESULT CHVServerCollection::Init() {
  TraceA("CHVServerCollection::Init");
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    // A host without a known port is listed three times: with the standard HTTP port, with the
    // alternate one, and through CreateForDispatch without probing.
    auto appendDefaults = [&](const std::wstring& host) {
      CComBSTR name(host.c_str());
      if (name.m_str == nullptr) throw E_OUTOFMEMORY;
      ServerPorts ports = ReadServerPorts();
      AppendItem(CHVServer::CreateForDispatchWithPortSpec(name, ports.http));
      AppendItem(CHVServer::CreateForDispatchWithPortSpec(name, ports.alternateHttp));
      AppendItem(CHVServer::CreateForDispatch(name, false));
    };
    TraceA("GetGCSearch");
    std::vector<DirectoryServicePoint> rows;
    HRESULT hr = GetDirectoryProvider()->SearchServicePoints(kServicePointKeyword, rows);
    if (hr == E_FAIL) {
      WCHAR computer[256];
      DWORD size = 256;
      if (!GetComputerNameExW(ComputerNameDnsFullyQualified, computer, &size)) return E_FAIL;
      // On success size no longer counts the terminator, so it is the length of the name.
      appendDefaults(std::wstring(computer, size));
      return S_OK;
    }
    if (FAILED(hr)) return hr;
    std::set<std::wstring, bool (*)(const std::wstring&, const std::wstring&)> seen(
        [](const std::wstring& a, const std::wstring& b) { return wcscasecmp(a.c_str(), b.c_str()) < 0; });
    for (const DirectoryServicePoint& row : rows) {
      if (FAILED(row.status)) continue;
      if (row.serviceClassName != L"HalvornServer") continue;
      LONG port = 0;
      bool hasPort = ParseHttpBindingPort(row.serviceBindingInformation, &port);
      // The key joins host and port, with 0 for no port. "alpha:80" and "ALPHA:80" are duplicates,
      // while "alpha:80" and "alpha:0" are two entries.
      std::wstring key = row.serviceDnsName + L":" + std::to_wstring(hasPort ? port : 0);
      if (!seen.insert(key).second) continue;
      if (hasPort) {
        CComBSTR name(row.serviceDnsName.c_str());
        if (name.m_str == nullptr) throw E_OUTOFMEMORY;
        AppendItem(CHVServer::CreateForDispatchWithPortSpec(name, port));
      } else {
        appendDefaults(row.serviceDnsName);
      }
    }
    return S_OK;
  });
}

}  // namespace repoclient
