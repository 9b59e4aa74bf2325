/*
 * Lists the repositories of one server and turns each name into a database object. Init takes the
 * server's name and port state, then picks a source: HTTP alone when the port is settled, up to
 * two HTTP ports in turn when probing is allowed, and WMI when neither gave a listing. Both
 * listing methods append plain names to the caller's vector and read their target from the fields
 * serverName_, port_, localEngine_ and wmi_, which must be set first. SetTarget fills the three
 * HTTP fields for a listing without Init.
 */
#include "server/database_collection.h"

#include <cwchar>
#include <map>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/server_information.h"
#include "wire/trace.h"
#include "protocol/wmi_access.h"
#include "wire/xml_names.h"
#include "server/database.h"
#include "server/repository_name_map.h"
#include "server/server_object.h"
#include "server/server_settings.h"
#include "server/wmi_steps.h"

namespace repoclient {

namespace {
constexpr ULONG kCollectionElement = 100332;
constexpr ULONG kRepositoryElement = 210117;
constexpr ULONG kNameElement = 10001;
constexpr ULONG kListingTimeoutMs = 1000;
constexpr HRESULT kHrCannotConnect = Hr(0x8004031Du);

// The failures after which Init tries the alternate port. Another failure, such as E_ACCESSDENIED,
// skips that second try and goes on to WMI.
bool IsNoAnswer(HRESULT hr) { return hr == kHrCannotConnect || hr == kHrNoResponse || hr == kHrBadResponse; }
}  // namespace

CHVDatabaseCollection::CHVDatabaseCollection() { TraceA("CHVDatabaseCollection::CHVDatabaseCollection"); }
CHVDatabaseCollection::~CHVDatabaseCollection() { TraceA("CHVDatabaseCollection::~CHVDatabaseCollection"); }

CComPtr<IDispatch> CHVDatabaseCollection::CreateEmpty() {
  return CreateCollection<CHVDatabaseCollection>();
}

CHVDatabaseCollection* CHVDatabaseCollection::FromDispatch(IDispatch* list) {
  return CollectionOf<CHVDatabaseCollection>(list);
}

void CHVDatabaseCollection::SetTarget(const std::wstring& serverName, LONG port, bool localEngine) {
  serverName_ = serverName;
  port_ = port;
  localEngine_ = localEngine;
}

HRESULT CHVDatabaseCollection::GetHttpDatabaseListing(std::vector<std::wstring>& names) {
  TraceA("CHVDatabaseCollection::GetHttpDatabaseListing");
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    // The LONG port is cut to its low 16 bits; 1 to 65535 pass unchanged.
    ServerAddress address{serverName_, static_cast<uint16_t>(port_ & 0xFFFF), localEngine_, false};
    std::shared_ptr<PropVal> tree =
        ReadServerInformation(address, L"HVDatabaseCollection", L"/+HV/repositories", kListingTimeoutMs);
    if (!tree || tree->id != kCollectionElement) throw kHrBadResponse;
    // Names gather here first, so a bad row halfway through leaves the caller's vector as it was,
    // and Init can reuse it for the next port or for WMI.
    std::vector<std::wstring> found;
    // A reply without children is a valid empty listing: it gives S_OK, and Init then does not
    // turn to WMI.
    if (tree->children) {
      for (const PropVal& child : *tree->children) {
        if (child.id != kRepositoryElement) throw kHrBadResponse;
        size_t at = 0;
        if (!child.FindChild(kNameElement, &at)) throw kHrBadResponse;
        const VARIANT& value = (*child.children)[at].value;
        if (value.vt != VT_BSTR) throw kHrBadResponse;
        found.emplace_back(value.bstrVal == nullptr ? L"" : value.bstrVal, SysStringLen(value.bstrVal));
      }
    }
    names.insert(names.end(), found.begin(), found.end());
    return S_OK;
  });
}

HRESULT CHVDatabaseCollection::GetWmiDatabaseListing(std::vector<std::wstring>& names) {
  if (!wmi_) return E_FAIL;
  std::vector<std::wstring> found;
  HRESULT hr = ForEachWmiObject(
      wmi_, L"Hvcr_Repository", L"SELECT Name from Hvcr_Repository",
      WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_DIRECT_READ, 1, WBEM_INFINITE,
      [&](IWbemClassObject* object) {
        CComBSTR name;
        // Rows without a readable, non-empty Name are skipped, whereas the HTTP listing rejects
        // the whole reply over a missing name.
        if (WmiText(object, L"Name", name) && name.Length() > 0) found.emplace_back(name.m_str, name.Length());
      });
  if (FAILED(hr)) return hr;
  names.insert(names.end(), found.begin(), found.end());
  return hr;
}

HRESULT CHVDatabaseCollection::Init(CHVServer* server) {
  TraceA("CHVDatabaseCollection::Init");
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    if (server == nullptr) throw E_POINTER;
    CComBSTR name;
    HRESULT hr = server->get_Name(&name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    serverName_ = name.m_str == nullptr ? L"" : name.m_str;
    // Drops earlier items before the server is asked for its list, so a failed listing leaves the
    // collection empty.
    SetItems({});
    std::vector<std::wstring> names;
    CHVServer::PortState state = server->GetPortState();
    localEngine_ = server->IsLocalEngine();
    bool listed = false;
    // A settled port is binding: if its listing fails, Init fails too, with no other port and no
    // WMI.
    if (state.listeningPort > 0 && (state.portFixed || state.retrieved)) {
      hr = server->get_ListeningPort(&port_);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      hr = GetHttpDatabaseListing(names);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      listed = true;
    } else if (state.portProbing) {
      ServerPorts ports = ReadServerPorts();
      port_ = ports.http;
      hr = GetHttpDatabaseListing(names);
      if (FAILED(hr) && IsNoAnswer(hr)) {
        port_ = ports.alternateHttp;
        hr = GetHttpDatabaseListing(names);
      }
      if (SUCCEEDED(hr)) {
        // The server is told the port only after a complete listing came from it.
        server->FixListeningPort(port_);
        listed = true;
      }
    }
    if (!listed) {
      wmi_ = server->GetWmiServices();
      if (!wmi_) {
        CComPtr<IWbemServices> services;
        InitHvWmiService(&services, serverName_.c_str());
        wmi_ = services;
        server->SetWmiServices(services);
      }
      hr = GetWmiDatabaseListing(names);
      if (FAILED(hr)) throw hr;
    }
    RepositoryNameMap map;
    for (const std::wstring& repository : names) {
      CComBSTR text(repository.c_str());
      if (text.m_str == nullptr) throw E_OUTOFMEMORY;
      map.emplace(repository, CHVDatabase::CreateForDispatch(text, *server, VARIANT_FALSE));
    }
    SetItems(MapValues(map));
    return S_OK;
  });
}

}  // namespace repoclient
