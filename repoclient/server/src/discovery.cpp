// The repository list of the user's profile: the repositories listed by
// hand and those of every repository server found in the directory, whose
// servers are probed in parallel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <thread>

#include "objbase.h"
#include "wire/com_errors.h"
#include "protocol/module_state.h"
#include "wire/trace.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/repository_name_map.h"
#include "winbase.h"
#include "winreg.h"

namespace repoclient {

namespace {

constexpr size_t kMaxProbedServers = 256;
constexpr LONG kMaxActiveProbes = 512;
// The wait takes the probes in runs of 64, with at most 3 seconds for each run. The limit of 256
// servers makes 4 runs, so the waiting adds up to 12 seconds at most.
constexpr size_t kWaitBatch = 64;
constexpr auto kBatchWait = std::chrono::milliseconds(3000);
constexpr DWORD kProbeStartPauseMs = 10;
constexpr DWORD kValueNameChars = 71;  // 70 and the terminator
constexpr DWORD kValueDataChars = 71;
constexpr DWORD kThunkChars = 31;

// Shared by all calls in the process, unlike the done flags, which belong to one call.
std::atomic<LONG> activeProbes{0};

// Guards every repository-name map that probes share with their caller;
// held for one look-up and insertion (or the caller's copy) at a time.
std::mutex& ProbeMapLock() {
  static std::mutex lock;
  return lock;
}

// What one call shares with its probe threads.
struct ProbeCall {
  // Guarded by ProbeMapLock, not by doneLock.
  RepositoryNameMap map;
  std::mutex doneLock;
  std::condition_variable doneChanged;
  // One flag per started probe, guarded by doneLock. A vector<bool> packs neighbouring flags into
  // one word, so even writes to different slots need the lock.
  std::vector<bool> done;
  std::atomic<bool> stop{false};
};

// Runs on its own thread. Server and call are taken by value, so the thread holds its own
// references to both.
void ProbeServerDatabases(CComPtr<IHVServer> server, std::shared_ptr<ProbeCall> call, size_t slot) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ++activeProbes;
  {
    CComPtr<IDispatch> result;
    server->GetAllDatabases(&result);
    CComQIPtr<IHVCollection> list(result);
    LONG count = 0;
    if (list && SUCCEEDED(list->get_Count(&count))) {
      // Collection items count from 1. The stop flag is looked at between items only, so a request
      // under way is finished first.
      for (LONG i = 1; i <= count && !IsShuttingDown() && !call->stop; ++i) {
        CComVariant item;
        if (FAILED(list->get_Item(i, &item)) || item.vt != VT_DISPATCH) continue;
        CComQIPtr<IHVDatabase> database(item.pdispVal);
        if (!database) continue;
        CComBSTR name;
        // A failing name ends the walk of this server, while an unusable item above is just passed
        // over. Repositories already added stay in the map.
        if (FAILED(database->get_Name(&name))) break;
        std::wstring key = name.m_str == nullptr ? L"" : name.m_str;
        std::lock_guard<std::mutex> hold(ProbeMapLock());
        call->map.emplace(key, CComPtr<IDispatch>(item.pdispVal));
      }
    }
  }
  {
    // The flag is set under the lock, so the waiter cannot test it and then fall asleep past the
    // notification.
    std::lock_guard<std::mutex> hold(call->doneLock);
    call->done[slot] = true;
  }
  call->doneChanged.notify_all();
  --activeProbes;
  CoUninitialize();
}

// Fills the map without ProbeMapLock, which holds only because Init calls it before the first
// probe starts.
void AddProfileRepositories(RepositoryNameMap& map) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\IPDatabase", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kValueNameChars];
    WCHAR data[kValueDataChars];
    // Set anew for each value, because RegEnumValueW overwrites both sizes with the lengths it
    // found.
    DWORD nameChars = kValueNameChars, dataBytes = sizeof(data), type = 0;
    LONG status = RegEnumValueW(key, index, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                &dataBytes);
    // A value whose name or server does not fit is passed over; the values
    // after it are still read.
    if (status == ERROR_MORE_DATA) continue;
    // The normal end of the list and any other failure both stop here; what was read so far is
    // kept.
    if (status != ERROR_SUCCESS) break;
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    size_t dataChars = dataBytes / sizeof(WCHAR);
    // Registry text may be stored with or without its terminator. "srv" stored in 8 bytes gives 4
    // characters, and the loop below trims them to 3.
    std::wstring server(data, dataChars);
    while (!server.empty() && server.back() == L'\0') server.pop_back();
    std::wstring repository(name, nameChars);
    CComBSTR repositoryText(repository.c_str()), serverText(server.c_str());
    if (repositoryText.m_str == nullptr || serverText.m_str == nullptr) {
      RegCloseKey(key);
      throw E_OUTOFMEMORY;
    }
    CComPtr<IDispatch> database;
    try {
      database = CHVDatabase::CreateForDispatch(repositoryText, serverText, nullptr, nullptr, VARIANT_FALSE, nullptr);
    } catch (...) {
      // The key is a plain handle, so it is closed by hand before the exception goes on.
      RegCloseKey(key);
      throw;
    }
    map.emplace(repository, database);
  }
  RegCloseKey(key);
}

// Discovery is on unless the value says otherwise: a missing key, a missing value, a wrong type or
// text too long for the buffer all answer true. Text that wcstol reads as 0 turns it off, so "0"
// does, and so does "abc"; "1" leaves it on.
bool DiscoveryOn() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return true;
  WCHAR text[kThunkChars] = {};
  // One character is held back from the read: 60 of the 62 bytes. The zeroed buffer therefore
  // stays terminated for wcstol even if the stored text is not.
  DWORD bytes = sizeof(text) - sizeof(WCHAR), type = 0;
  LONG status = RegQueryValueExW(key, L"Thunk", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return true;
  return wcstol(text, nullptr, 10) != 0;
}

}  // namespace

LONG ActiveProbeCount() { return activeProbes; }

HRESULT CHVDatabaseCollection::Init() {
  TraceA("CHVDatabaseCollection::Init");
  auto call = std::make_shared<ProbeCall>();
  std::vector<std::thread> threads;
  // Every probe is told to stop and joined on every way out.
  auto joinAll = [&] {
    call->stop = true;
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  };
  // The result is kept rather than returned at once, since joinAll must run first: destroying a
  // thread that is still joinable ends the process.
  HRESULT result = GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    AddProfileRepositories(call->map);
    if (DiscoveryOn()) {
      CComPtr<IDispatch> servers = CHVServerCollection::CreateEmpty();
      auto* list = CHVServerCollection::FromDispatch(servers);
      // If the directory search fails, the call still succeeds with the profile's own
      // repositories; a failing count below fails the whole call.
      if (SUCCEEDED(list->Init())) {
        LONG n = 0;
        ThrowIfFailed(list->get_Count(&n));
        if (n > static_cast<LONG>(kMaxProbedServers)) n = kMaxProbedServers;
        call->done.reserve(n > 0 ? n : 0);
        for (LONG i = 1; i <= n; ++i) {
          CComVariant item;
          if (FAILED(list->get_Item(i, &item)) || item.vt != VT_DISPATCH) continue;
          CComQIPtr<IHVServer> server(item.pdispVal);
          if (!server) continue;
          if (activeProbes > kMaxActiveProbes) continue;
          size_t slot;
          {
            // Earlier probes may be setting their flags while the vector grows. Skipped servers
            // take neither slot nor thread, so slot numbers and thread indexes stay equal, which
            // the wait below relies on.
            std::lock_guard<std::mutex> hold(call->doneLock);
            slot = call->done.size();
            call->done.push_back(false);
          }
          threads.emplace_back(ProbeServerDatabases, server, call, slot);
          Sleep(kProbeStartPauseMs);
        }
        size_t started = threads.size();
        for (size_t first = 0; first < started; first += kWaitBatch) {
          // With 130 probes the runs are 0 to 63, 64 to 127, and 128 to 129.
          size_t last = std::min(started, first + kWaitBatch);
          std::unique_lock<std::mutex> hold(call->doneLock);
          // A timeout is not an error; the loop simply goes on to the next run.
          call->doneChanged.wait_for(hold, kBatchWait, [&] {
            for (size_t i = first; i < last; ++i)
              if (!call->done[i]) return false;
            return true;
          });
        }
      }
    }
    RepositoryNameMap snapshot;
    {
      // Probes that outlast the wait may still be inserting, so the map is copied under the lock.
      // What they add later is not in this result.
      std::lock_guard<std::mutex> hold(ProbeMapLock());
      snapshot = call->map;
    }
    SetItems(MapValues(snapshot));
    return S_OK;
  });
  // After a timeout this still waits for the late probes to end.
  joinAll();
  return result;
}

}  // namespace repoclient
