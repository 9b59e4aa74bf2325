/*
 * Starts a database engine as a local process, or reuses one already started for the same folder,
 * and returns a server object connected to its port. The new engine gets a pipe name on its
 * command line and reports its port through that pipe. A process-wide table keeps port and pipe by
 * folder, under one lock. The remaining functions read a list of engine files, test that the files
 * exist and check that a name stays inside its folder.
 */
#include "server/local_engine.h"

#include <map>
#include <memory>
#include <mutex>

#include "io.h"
#include "protocol/host_identity.h"
#include "protocol/local_engine_pipe.h"
#include "protocol/string_replace.h"
#include "server/server_object.h"
#include "winbase.h"
#include "winnls.h"

namespace repoclient {

namespace {

// What CreateProcess takes, with the terminating NUL.  Here no path has a
// short form to shrink it to, so a folder deep in a tree needs the room.
constexpr size_t kCommandLineChars = 32767;
// Each attempt waits up to about one second, 50 polls of 20 ms, so a start is given up after
// roughly 20 seconds.
constexpr int kAttempts = 20;
constexpr DWORD kConnectWaitMs = 1000;
constexpr DWORD kConnectPollMs = 20;
constexpr DWORD kMaxListBytes = 1 << 20;
constexpr size_t kLinePiece = 255;

// The pipe is kept with the port because a later call asks it whether this engine can still be
// used.
struct PocketEngine {
  PocketEngine() : pipe(L"") {}
  LONG port = 0;
  LocalEnginePipe pipe;
};

struct EngineTable {
  std::mutex lock;
  std::map<std::wstring, std::shared_ptr<PocketEngine>> engines;
};

EngineTable& Table() {
  static EngineTable* table = new EngineTable;  // lives until the process ends
  return *table;
}

// A command-line argument as the platform splits it back: quoted when it
// holds a blank (the short form of a path has none on the original
// platform).
std::wstring Argument(const std::wstring& text) {
  if (text.find_first_of(L" \t") == std::wstring::npos) return text;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes need escaping just before a quote: two of them there become five, four for
    // themselves and one for the quote. Before another character they stay two.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

bool ProcessEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

// Waits up to about a second for the engine to connect to the pipe.
bool WaitForConnection(LocalEnginePipe& pipe, HANDLE process) {
  for (DWORD waited = 0; waited < kConnectWaitMs; waited += kConnectPollMs) {
    // Data is tested before the end of the process, so a record written just before an exit still
    // counts.
    if (pipe.HasData()) return true;
    if (ProcessEnded(process)) return false;
    Sleep(kConnectPollMs);
  }
  return pipe.HasData();
}

}  // namespace

std::wstring NormalizeEngineFolder(std::wstring path) {
  // Collapsing doubled backslashes gives different spellings of a folder the same table key:
  // C:\\data becomes C:\data. It also shortens the start of a network path, so the next line
  // restores that: \\host\share becomes \host\share and then \\host\share again.
  ReplaceAll(path, L"\\\\", L"\\");
  if (!path.empty() && path[0] == L'\\') path.insert(path.begin(), L'\\');
  return path;
}

CComPtr<IDispatch> StartLocalEngine(std::wstring programPath, std::wstring databaseFolder) {
  EngineTable& table = Table();
  // The lock is held through the whole start, so two threads asking for one folder do not launch
  // two engines. Calls for other folders wait as well.
  std::lock_guard<std::mutex> hold(table.lock);
  programPath = NormalizeEngineFolder(std::move(programPath));
  databaseFolder = NormalizeEngineFolder(std::move(databaseFolder));
  std::shared_ptr<PocketEngine> engine;
  auto found = table.engines.find(databaseFolder);
  // The folder alone is the key, so a reused engine may have been started from another program
  // path. An entry whose pipe no longer passes this test is replaced by a new start.
  if (found != table.engines.end() && found->second->pipe.HasData()) {
    engine = found->second;
  } else {
    if (_waccess(databaseFolder.c_str(), 0) != 0) return nullptr;
    auto fresh = std::make_shared<PocketEngine>();
    // The pipe has to be listening before the process starts, because its name goes on the command
    // line and the engine connects to it.
    if (!fresh->pipe.Listen()) return nullptr;
    std::wstring commandLine = Argument(GetShortPath(programPath.c_str())) + L" -pipename " +
                               fresh->pipe.GetPipeName() + L" -dbpath " +
                               Argument(GetShortPath(databaseFolder.c_str()));
    if (commandLine.size() + 1 > kCommandLineChars) return nullptr;
    // CreateProcessW may write into the command line, so it gets a modifiable, terminated copy.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
      return nullptr;
    fresh->pipe.SetEngineProcessId(process.dwProcessId);
    bool up = false;
    for (int attempt = 0; attempt < kAttempts && !up; ++attempt) {
      if (ProcessEnded(process.hProcess)) break;
      // A wait that times out uses up one attempt, and so does a record with a key other than
      // "port".
      if (!WaitForConnection(fresh->pipe, process.hProcess)) continue;
      std::wstring key, value;
      if (fresh->pipe.ReadRecord(key, value) && key == L"port") {
        fresh->port = static_cast<LONG>(wcstol(value.c_str(), nullptr, 10));
        // The engine enters the table once its port is known, so a failed start leaves no entry
        // behind.
        table.engines[databaseFolder] = fresh;
        up = true;
      }
    }
    // Closing these handles does not end the process; the engine goes on running.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!up) return nullptr;
    engine = fresh;
  }
  CComBSTR host(L"localhost");
  if (host.m_str == nullptr) throw E_OUTOFMEMORY;
  return CHVServer::CreateForDispatchWithPortSpec(host, engine->port);
}

// A file that cannot be opened or is larger than 1,048,576 bytes gives an empty list, the same
// result as an empty file.
std::vector<std::wstring> ReadEngineFileList(const std::wstring& filePath) {
  std::vector<std::wstring> lines;
  HANDLE file = CreateFileW(filePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lines;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    bytes.append(chunk, got);
    if (bytes.size() > kMaxListBytes) {
      CloseHandle(file);
      return lines;
    }
  }
  CloseHandle(file);
  std::wstring text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // The bytes FF FE mark little-endian UTF-16: 41 00 becomes 0x0041, the letter A. An odd byte
    // at the end is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  } else {
    size_t start = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, static_cast<int>(bytes.size() - start), nullptr, 0);
    if (n > 0) {
      text.resize(n);
      MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, static_cast<int>(bytes.size() - start), text.data(), n);
    }
  }
  // Read line by line, at most 255 characters a read: a longer line comes
  // in pieces, each judged as a line of its own.
  size_t at = 0;
  while (at < text.size()) {
    size_t newline = text.find(L'\n', at);
    size_t lineEnd = newline == std::wstring::npos ? text.size() : newline + 1;
    for (size_t piece = at; piece < lineEnd; piece += kLinePiece) {
      std::wstring line = text.substr(piece, std::min(kLinePiece, lineEnd - piece));
      if (!line.empty() && line[0] == L'#') continue;
      // The explicit length of 3 puts the NUL into the search set. A blank line is cut to an empty
      // entry and kept, and IsContainedEngineFile refuses such an entry.
      size_t cut = line.find_first_of(std::wstring(L"\r\n\0", 3));
      if (cut != std::wstring::npos) line.resize(cut);
      lines.push_back(line);
    }
    at = lineEnd;
  }
  return lines;
}

// Names are appended directly, so the folder must end with a separator. An empty list counts as
// present.
bool EngineFilesPresent(const std::wstring& folder, const std::vector<std::wstring>& names) {
  for (const std::wstring& name : names) {
    HANDLE file = CreateFileW((folder + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
  }
  return true;
}

// Judges the text alone, without touching the disk. Empty names, a leading separator and a drive
// prefix are refused, and so is a ".." component anywhere: bin\..\x fails, while a..b passes
// because the dots are not a whole component.
bool IsContainedEngineFile(const std::wstring& name) {
  if (name.empty() || name[0] == L'\\' || name[0] == L'/') return false;
  if (name.size() >= 2 && name[1] == L':') return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = name.size();
    if (name.compare(at, end - at, L"..") == 0 && end - at == 2) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace repoclient
