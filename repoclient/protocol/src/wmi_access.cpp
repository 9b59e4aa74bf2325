// WMI connections through a time-limited probe thread, and the
// administrator check thread.
#include "protocol/wmi_access.h"

#include "objbase.h"
#include "wire/error_codes.h"
#include "wire/trace.h"
#include "winbase.h"

#include <atomic>
#include <memory>
#include <string>

namespace repoclient {
namespace {

constexpr HRESULT kHrServerUnreachable = Hr(0x8004031Du);
constexpr LONG kMaxOutstanding = 64;
constexpr DWORD kProbeWaitMs = 750;
constexpr DWORD kAdminCheckWaitMs = 3000;

LONG g_probes = 0;
LONG g_adminChecks = 0;

// What a waiting caller and its thread share.  The caller and the thread
// each hold one reference, so the event stays open until both are done,
// whichever ends last.
struct WaitRecord {
  explicit WaitRecord(const wchar_t* text)
      : name(SysAllocString(text == nullptr ? L"" : text)), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WaitRecord() {
    SysFreeString(name);
    if (event != nullptr) CloseHandle(event);
  }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;

  BSTR name;  // the namespace path of a probe, the server name of a check
  HANDLE event;
  std::atomic<bool> flag{false};
};

// Takes one of the kMaxOutstanding places of counter before the thread is
// started, so that simultaneous callers cannot all pass the test at once.
bool ReservePlace(LONG* counter) {
  if (InterlockedIncrement(counter) > kMaxOutstanding) {
    InterlockedDecrement(counter);
    return false;
  }
  return true;
}

// Starts procedure with a reference to record; the thread frees it.  The
// counter place taken for it is given back when no thread could start.
bool StartThread(LPTHREAD_START_ROUTINE procedure, const std::shared_ptr<WaitRecord>& record, LONG* counter) {
  auto* share = new std::shared_ptr<WaitRecord>(record);
  HANDLE thread = CreateThread(nullptr, 0, procedure, share, 0, nullptr);
  if (thread == nullptr) {
    delete share;
    InterlockedDecrement(counter);
    return false;
  }
  CloseHandle(thread);  // nobody joins it: it ends by itself
  return true;
}

// Waits for the record's thread at most ms; answers its flag.
bool WaitForFlag(const WaitRecord& record, DWORD ms) {
  WaitForSingleObject(record.event, ms);
  return record.flag.load();
}

// Locator and connection with the trace lines of a failure; throws
// kHrGeneralWmi.
void Connect(BSTR path, IWbemServices** services) {
  IWbemLocator* locator = nullptr;
  HRESULT hr = hv::CreateWbemLocator(&locator);
  if (FAILED(hr) || locator == nullptr) {
    TraceA("WMI Error: CoCreateInstance failed (HRESULT=%d)", hr);
    throw kHrGeneralWmi;
  }
  try {
    hr = locator->ConnectServer(path, nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                services);
  } catch (...) {
    locator->Release();
    TraceA("WMI Error: ConnectServer threw an exception (GetLastError=%d)", static_cast<int>(GetLastError()));
    throw kHrGeneralWmi;
  }
  locator->Release();
  if (FAILED(hr) || *services == nullptr) {
    if (*services != nullptr) {
      (*services)->Release();
      *services = nullptr;
    }
    TraceA("WMI Error: ConnectServer failed (HRESULT=%d)", hr);
    throw kHrGeneralWmi;
  }
}

void ReleaseInto(IWbemServices** services) {
  if (*services != nullptr) {
    (*services)->Release();
    *services = nullptr;
  }
}

DWORD WINAPI ConnectWmiProbe(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<WaitRecord>> share(static_cast<std::shared_ptr<WaitRecord>*>(parameter));
  WaitRecord& record = **share;
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    IWbemServices* services = nullptr;
    Connect(record.name, &services);
    record.flag = true;
    services->Release();
  } catch (...) {
    // The flag stays false; the trace line is written.
  }
  SetEvent(record.event);
  InterlockedDecrement(&g_probes);
  if (SUCCEEDED(init)) CoUninitialize();
  return 0;
}

HRESULT InitServiceOf(IWbemServices** services, const wchar_t* serverName, const wchar_t* suffix) {
  if (services == nullptr) return E_POINTER;
  ReleaseInto(services);
  std::wstring path = L"\\\\";
  if (serverName != nullptr) path += serverName;
  path += suffix;
  return _InitWmiService(services, path.c_str());
}

}  // namespace

struct AdminCheckRecord : WaitRecord {
  using WaitRecord::WaitRecord;
};

HRESULT InitHvWmiService(IWbemServices** services, const wchar_t* serverName) {
  TraceA("InitHvWmiService");
  return InitServiceOf(services, serverName, L"\\ROOT\\HALVORN");
}

HRESULT InitWmiService(IWbemServices** services, const wchar_t* serverName) {
  TraceA("InitWmiService");
  return InitServiceOf(services, serverName, L"\\root\\cimv2");
}

HRESULT _InitWmiService(IWbemServices** services, const wchar_t* namespacePath) {
  TraceA("_InitWmiService");
  if (services == nullptr) return E_POINTER;
  ReleaseInto(services);
  if (!ReservePlace(&g_probes)) {
    TraceA("WMI Error: Too many outstanding WMI connect threads");
    throw kHrGeneralWmi;
  }
  auto record = std::make_shared<WaitRecord>(namespacePath);
  if (record->name == nullptr || record->event == nullptr) {
    InterlockedDecrement(&g_probes);
    throw kHrGeneralWmi;
  }
  if (!StartThread(ConnectWmiProbe, record, &g_probes)) throw kHrGeneralWmi;
  if (!WaitForFlag(*record, kProbeWaitMs)) throw kHrServerUnreachable;

  Connect(record->name, services);
  HRESULT hr = CoSetProxyBlanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    ReleaseInto(services);
    TraceA("WMI Error: CoSetProxyBlanket failed (HRESULT=%d)", hr);
    throw kHrGeneralWmi;
  }
  return S_OK;
}

DWORD WINAPI AdminCheckThread(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<WaitRecord>> share(static_cast<std::shared_ptr<WaitRecord>*>(parameter));
  WaitRecord& record = **share;
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWbemServices* services = nullptr;
  IWbemClassObject* sessionClass = nullptr;
  IWbemClassObject* instance = nullptr;
  IEnumWbemClassObject* sessions = nullptr;
  BSTR className = SysAllocString(L"Hvcr_Session");
  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(L"SELECT SID FROM Hvcr_Session WHERE SessionID = 0");
  try {
    InitHvWmiService(&services, record.name);
  } catch (...) {
    services = nullptr;
  }
  if (services != nullptr && className != nullptr && language != nullptr && query != nullptr &&
      SUCCEEDED(services->GetObject(className, 0, nullptr, &sessionClass, nullptr)) && sessionClass != nullptr &&
      SUCCEEDED(sessionClass->SpawnInstance(0, &instance)) &&
      SUCCEEDED(services->ExecQuery(language, query,
                                    WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_DIRECT_READ,
                                    nullptr, &sessions)) &&
      sessions != nullptr) {
    IWbemClassObject* session = nullptr;
    ULONG returned = 0;
    // The account may query when the fetch answered, with a session or
    // without one; a fetch that ran out of time proves nothing.
    HRESULT fetched = sessions->Next(1000, 1, &session, &returned);
    if (fetched == WBEM_S_NO_ERROR || fetched == WBEM_S_FALSE) record.flag = true;
    if (session != nullptr) session->Release();
  }
  if (sessions != nullptr) sessions->Release();
  if (instance != nullptr) instance->Release();
  if (sessionClass != nullptr) sessionClass->Release();
  if (services != nullptr) services->Release();
  SysFreeString(query);
  SysFreeString(language);
  SysFreeString(className);
  SetEvent(record.event);
  InterlockedDecrement(&g_adminChecks);
  if (SUCCEEDED(init)) CoUninitialize();
  return 0;
}

HRESULT CheckServerAdminAccess(const wchar_t* serverName, bool* isAdmin) {
  if (isAdmin == nullptr) return E_POINTER;
  *isAdmin = false;
  if (!ReservePlace(&g_adminChecks)) return E_FAIL;
  auto record = std::make_shared<AdminCheckRecord>(serverName);
  if (record->name == nullptr || record->event == nullptr) {
    InterlockedDecrement(&g_adminChecks);
    return E_OUTOFMEMORY;
  }
  if (!StartThread(AdminCheckThread, record, &g_adminChecks)) return E_FAIL;
  *isAdmin = WaitForFlag(*record, kAdminCheckWaitMs);
  return S_OK;
}

LONG OutstandingWmiProbes() { return __atomic_load_n(&g_probes, __ATOMIC_SEQ_CST); }
LONG OutstandingAdminChecks() { return __atomic_load_n(&g_adminChecks, __ATOMIC_SEQ_CST); }

}  // namespace repoclient
