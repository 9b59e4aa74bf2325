// The repository list of a local engine's database folder.
#include <cstdlib>

#include "wire/com_errors.h"
#include "wire/trace.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/local_engine.h"
#include "server/repository_name_map.h"
#include "server/server_object.h"
#include "winbase.h"
#include "winnls.h"
#include "winreg.h"

namespace repoclient {

namespace {

constexpr wchar_t kEngineProgram[] = L"duzezara.exe";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring WithSeparator(std::wstring path) {
  if (path.empty() || !IsSeparator(path.back())) path += L'\\';
  return path;
}

// The parent of the folder that holds this program, with a separator; a
// program in a root folder has no parent, and that folder stands.
std::wstring DefaultFolder() {
  WCHAR module[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring path(module, n < MAX_PATH ? n : 0);
  size_t file = path.find_last_of(L"\\/");
  if (file == std::wstring::npos) return std::wstring();
  path.resize(file);
  size_t folder = path.find_last_of(L"\\/");
  if (folder == std::wstring::npos) return WithSeparator(path);
  return path.substr(0, folder + 1);
}

// The environment variable TEMP (UTF-8 here), empty when it is not set.
std::wstring TempVariable() {
  const char* temp = std::getenv("TEMP");
  if (temp == nullptr) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, temp, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring out(n - 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, temp, -1, out.data(), n);
  return out;
}

bool RunFromCache() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvorn\\Pocket\\8.0", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  bool present = RegQueryValueExW(key, L"RunFromCache", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  return present;
}

bool Opens(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The first entry naming the engine program that stays inside its folder:
// an entry that would leave it (absolute, a drive, UNC, "..") never names
// the program that is started.
const std::wstring* EngineEntry(const std::vector<std::wstring>& list) {
  for (const std::wstring& line : list)
    if (line.find(kEngineProgram) != std::wstring::npos && IsContainedEngineFile(line)) return &line;
  return nullptr;
}

// The engine program that came with this client, beside the module that
// holds this code (the package's private folder holds both; a build tree
// links it there), or "" when there is none.
std::wstring EngineBesideThisModule() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&EngineBesideThisModule), &self))
    return std::wstring();
  WCHAR module[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, module, MAX_PATH);
  std::wstring path(module, n < MAX_PATH ? n : 0);
  size_t file = path.find_last_of(L"\\/");
  if (file == std::wstring::npos) return std::wstring();
  path = path.substr(0, file + 1) + kEngineProgram;
  return Opens(path) ? path : std::wstring();
}

}  // namespace

HRESULT CHVDatabaseCollection::InitPath(BSTR path) {
  TraceA("CHVDatabaseCollection::InitPath");
  return GuardComMethod(IID_IHVCollection, [&]() -> HRESULT {
    localEngine_ = true;
    std::wstring folder = path != nullptr && SysStringLen(path) > 0 ? std::wstring(path, SysStringLen(path))
                                                                     : DefaultFolder();
    std::wstring programPath = WithSeparator(folder);
    std::wstring iniPath = WithSeparator(folder) + L"CD.ini";
    bool fromCache = false;
    // Drives have no type here: only the per-user switch runs the engine
    // from the cache folder.
    if (RunFromCache()) {
      WCHAR version[256] = {};
      GetPrivateProfileStringW(L"DUZEZARA", L"Version", L"", version, 256, iniPath.c_str());
      std::wstring listPath = programPath + L"EngineFiles.txt";
      if (version[0] != L'\0' && Opens(listPath)) {
        std::wstring cache = TempVariable() + L"\\Halvorn Pocket " + version + L"\\";
        std::vector<std::wstring> list = ReadEngineFileList(listPath);
        bool contained = true;
        for (const std::wstring& line : list) contained = contained && IsContainedEngineFile(line);
        const std::wstring* entry = EngineEntry(list);
        if (contained && entry != nullptr && EngineFilesPresent(cache, list)) {
          programPath = cache + *entry;
          fromCache = true;
        }
      }
    }
    if (!fromCache) {
      const std::wstring* entry = nullptr;
      std::vector<std::wstring> list = ReadEngineFileList(programPath + L"EngineFiles.txt");
      entry = EngineEntry(list);
      if (entry != nullptr) programPath += *entry;
    }
    if (programPath.find(kEngineProgram) == std::wstring::npos) programPath += kEngineProgram;
    // A folder made by a build or package that is gone names a program
    // that is no longer there: the engine that came with this client
    // serves it.
    if (!fromCache && !Opens(programPath)) {
      std::wstring beside = EngineBesideThisModule();
      if (!beside.empty()) programPath = beside;
    }
    CComPtr<IDispatch> engine = StartLocalEngine(programPath, folder);
    CComQIPtr<IHVServer> server(engine);
    if (!server) return S_OK;
    LONG port = 0;
    HRESULT hr = server->get_ListeningPort(&port);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    SetTarget(L"localhost", port, true);
    std::vector<std::wstring> names;
    hr = GetHttpDatabaseListing(names);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComBSTR host(L"localhost"), repositoryPath(folder.c_str());
    if (host.m_str == nullptr || repositoryPath.m_str == nullptr) throw E_OUTOFMEMORY;
    RepositoryNameMap map;
    for (const std::wstring& name : names) {
      CComBSTR text(name.c_str());
      if (text.m_str == nullptr) throw E_OUTOFMEMORY;
      map.emplace(name, CHVDatabase::CreateForDispatch(text, host, engine, repositoryPath, VARIANT_TRUE, nullptr));
    }
    SetItems(MapValues(map));
    return S_OK;
  });
}

}  // namespace repoclient
