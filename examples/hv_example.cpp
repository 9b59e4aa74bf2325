// The system's main job, run by scripts/run.sh: drives what the runtime
// offers end to end and prints what it did.
//
//   hv-example [output-folder]
//
// Everything goes into a run folder it makes: the output folder itself when
// it does not exist yet, else a new "run-XXXXXX" inside it (nothing that
// was there is changed or deleted).
//
// 1. Registers the repository client library (librepoclient.so) in a
//    private registry in the run folder, as a setup program would, and
//    finds its type library again through the registry.
// 2. Makes a database folder with the local engine's init (a random
//    password for its administrator, handed over on standard input),
//    starts the engine on its own (serve), logs in through the repository
//    client's session and prints the repository information.
// 3. Makes a bilevel 300-dpi letter-width page, writes it as a Group 4 TIFF,
//    converts it to PNG, and writes an image-only PDF from it; reads each
//    file's description back.
// Exit status 0 when every step worked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/hv_session.h"
#include "protocol/prop_val.h"

#include "hvguid.h"
#include "objbase.h"
#include "oleauto.h"
#include "rasterkit.h"
#include "winbase.h"
#include "windows.h"

// POSIX after the platform headers: <fcntl.h> defines names (LOCK_WRITE)
// that the platform's headers declare as enumerators.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Fail(const char* what, long code) {
  std::fprintf(stderr, "hv-example: %s failed (%ld)\n", what, code);
  return 1;
}

// A packed DIB of a bilevel page: white with black bars, 8.5 x 2 inches.
std::vector<unsigned char> MakeBilevelPage(int width, int height) {
  const int stride = ((width + 31) / 32) * 4;
  std::vector<unsigned char> dib(40 + 8 + static_cast<size_t>(stride) * height, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, static_cast<uint32_t>(width));
  put32(8, static_cast<uint32_t>(height));
  dib[12] = 1;   // planes
  dib[14] = 1;   // bits per pixel
  // The raster engine keeps dots per inch in the pels-per-metre fields.
  put32(24, 300);
  put32(28, 300);
  put32(32, 2);
  // palette: index 0 black, index 1 white
  dib[44] = dib[45] = dib[46] = 0xFF;
  unsigned char* rows = dib.data() + 48;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      bool black = ((y / 40) % 3 == 0) && ((x / 25) % 4 != 0);
      if (!black) rows[static_cast<size_t>(y) * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
  return dib;
}

// The run folder: `out` when it does not exist yet, else a new folder
// inside it.  Empty on failure.
std::filesystem::path MakeRunFolder(const std::filesystem::path& out) {
  std::error_code ec;
  if (!std::filesystem::exists(out, ec) && std::filesystem::create_directories(out, ec)) return out;
  std::string pattern = (out / "run-XXXXXX").string();
  if (!std::filesystem::is_directory(out, ec) || ::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

extern "C" char** environ;

// Starts `args` with standard input from `input` (when not -1), standard
// output into a pipe whose reading end goes to *out (when out is not null,
// else into `errors` too) and standard error appended to `errors`.  The
// process id, 0 on failure.
pid_t Start(const std::vector<std::string>& args, int input, int* out, const std::filesystem::path& errors) {
  int pipeOut[2] = {-1, -1};
  if (out && ::pipe(pipeOut) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipeOut[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeOut[0]);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!out) posix_spawn_file_actions_adddup2(&actions, 2, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(pipeOut[1]);
    if (rc == 0)
      *out = pipeOut[0];
    else
      ::close(pipeOut[0]);
  }
  return rc == 0 ? pid : 0;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildText(const repoclient::PropVal& root, ULONG id) {
  size_t at = 0;
  if (!root.FindChild(id, &at)) return "-";
  const VARIANT& v = (*root.children)[at].value;
  if (v.vt == VT_BOOL) return v.boolVal ? "yes" : "no";
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return "-";
  std::wstring w(v.bstrVal);
  return std::string(w.begin(), w.end());
}

// Step 2: a database folder, the engine serving it, a login and the
// repository information.
int RunLocalEngine(const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  const fs::path db = run / "database", log = run / "engine.log";
  // The administrator's password: random, never written anywhere but into
  // the engine's salted hash.
  unsigned char random[12] = {};
  FILE* urandom = std::fopen("/dev/urandom", "rb");
  if (!urandom || std::fread(random, 1, sizeof random, urandom) != sizeof random) return Fail("reading /dev/urandom", 0);
  std::fclose(urandom);
  std::string password;
  for (unsigned char c : random) password += "0123456789abcdef"[c >> 4], password += "0123456789abcdef"[c & 15];

  int input[2];
  if (::pipe(input) != 0) return Fail("making a pipe", errno);
  pid_t init = Start({HV_LOCAL_ENGINE, "init", "--dbpath", db.string(), "--repository", "Archive", "--user", "admin"},
                     input[0], nullptr, log);
  ::close(input[0]);
  std::string line = password + "\n";
  bool sent = ::write(input[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(input[1]);
  if (!init || !sent || ExitStatus(init) != 0) return Fail("making the database folder (see engine.log)", 0);
  std::printf("\nlocal engine:\n  database folder %s\n", db.c_str());

  int out = -1;
  pid_t serve = Start({HV_LOCAL_ENGINE, "serve", "--dbpath", db.string()}, -1, &out, log);
  if (!serve) return Fail("starting the engine", 0);
  std::string first;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') first.push_back(c);
  ::close(out);
  int rc = 0;
  if (first.rfind("port ", 0) != 0) {
    rc = Fail("reading the engine's port", 0);
  } else {
    const unsigned short port = static_cast<unsigned short>(std::atoi(first.c_str() + 5));
    std::printf("  engine serving on 127.0.0.1:%u (request log in %s)\n", port, log.c_str());
    repoclient::IHVSession* session = repoclient::HVSession::Create();
    try {
      session->SetServerName(L"127.0.0.1");
      session->SetPort(port);
      session->SetRepositoryName(L"Archive");
      session->SetUserName(L"admin");
      session->SetPassword(std::wstring(password.begin(), password.end()).c_str());
      session->Initialize(L"hv-example", nullptr);
      session->Login();
      std::wstring sid;
      session->GetUserSid(sid);
      ULONG number = 0;
      session->GetSessionId(number);
      std::printf("  logged in as admin: SID %ls, session %lu\n", sid.c_str(), static_cast<unsigned long>(number));
      repoclient::RequestContext context;
      session->Send(L"XREPORT", L"/+HV/repositoryinfo", context);
      if (!context.tree || context.tree->id != 210117) throw static_cast<HRESULT>(0x8004030Du);
      std::printf("  repository Archive: path %s, DBMS %s, GUID %s, auto-mount %s\n",
                  ChildText(*context.tree, 210330).c_str(), ChildText(*context.tree, 100256).c_str(),
                  ChildText(*context.tree, 100415).c_str(), ChildText(*context.tree, 210332).c_str());
    } catch (HRESULT hr) {
      rc = Fail("the repository session", hr);
    }
    session->Release();
  }
  ::kill(serve, SIGTERM);
  if (ExitStatus(serve) != 0 && rc == 0) rc = Fail("stopping the engine", 0);
  std::fill(password.begin(), password.end(), '\0');
  return rc;
}

int DescribeFile(const std::filesystem::path& file) {
  BITMAPINFOHEADER info{};
  info.biSize = 40;
  int pages = 0;
  int rc = HVImage_GetFileInfo(file.wstring().c_str(), &info, &pages);
  std::printf("  %-12s %8ju bytes  %d x %d, %d bit, %d page(s)  [rc %d]\n", file.filename().c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(file)), static_cast<int>(info.biWidth),
              static_cast<int>(info.biHeight), static_cast<int>(info.biBitCount), pages, rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path out = MakeRunFolder(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "hv-example");
  if (out.empty()) return Fail("making the output folder", errno);
  fs::create_directories(out / "registry");
  setenv("HV_REGISTRY_ROOT", (out / "registry").c_str(), 1);
  std::printf("Halvorn client runtime: main job\noutput in %s\n\n", out.c_str());

  // ---- 1. register the repository client and find its type library ----
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::wstring module = fs::path(HV_REPOCLIENT_MODULE).wstring();
  HMODULE repoclient = LoadLibraryW(module.c_str());
  if (!repoclient) return Fail("loading librepoclient.so", static_cast<long>(GetLastError()));
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(repoclient, "DllRegisterServer"));
  if (!regsvr) return Fail("finding DllRegisterServer", 0);
  HRESULT hr = regsvr();
  if (FAILED(hr)) return Fail("DllRegisterServer", hr);
  std::printf("repository client registered: %s\n", HV_REPOCLIENT_MODULE);

  HKEY typeLibs = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"TypeLib", 0, KEY_READ, &typeLibs) != ERROR_SUCCESS)
    return Fail("opening HKCR\\TypeLib", 0);
  wchar_t name[64];
  DWORD count = 0;
  for (DWORD i = 0;; ++i) {
    DWORD len = 64;
    if (RegEnumKeyExW(typeLibs, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    auto libid = hv::ParseGuid(name);
    if (!libid) continue;
    ITypeLib* lib = nullptr;
    if (SUCCEEDED(LoadRegTypeLib(*libid, 1, 0, 0, &lib)) && lib) {
      BSTR libName = nullptr;
      lib->GetDocumentation(-1, &libName, nullptr, nullptr, nullptr);
      std::printf("type library %ls: %ls, %u type descriptions\n", name, libName ? libName : L"?",
                  lib->GetTypeInfoCount());
      SysFreeString(libName);
      lib->Release();
      ++count;
    }
  }
  RegCloseKey(typeLibs);
  if (count == 0) return Fail("finding the registered type library", 0);
  FreeLibrary(repoclient);

  // ---- 2. the local engine: a database folder, a login, the repository ----
  if (int rc = RunLocalEngine(out)) return rc;

  // ---- 3. a page through the imaging library ----
  std::printf("\nimaging:\n");
  auto dib = MakeBilevelPage(2550, 600);
  HVImageHandle page = 0;
  if (HVImage_Create(&page) != 0) return Fail("HVImage_Create", 0);
  if (int rc = HVImage_ReadDIB(page, dib.data(), 0)) return Fail("HVImage_ReadDIB", rc);
  const fs::path tiff = out / "page.tif", png = out / "page.png", pdf = out / "page.pdf";
  if (int rc = HVImage_WriteFile(page, tiff.wstring().c_str(), HVIMAGE_FORMAT_TIFF_G4, 0, 0))
    return Fail("writing the Group 4 TIFF", rc);
  HVImageHandle back = 0;
  HVImage_Create(&back);
  if (int rc = HVImage_ReadFile(back, tiff.wstring().c_str(), 0)) return Fail("reading the TIFF back", rc);
  if (int rc = HVImage_WriteFile(back, png.wstring().c_str(), HVIMAGE_FORMAT_PNG, 0, 0))
    return Fail("writing the PNG", rc);
  if (int rc = HVImage_WriteFile(back, pdf.wstring().c_str(), HVIMAGE_FORMAT_PDF, 0, 0))
    return Fail("writing the PDF", rc);
  int bad = 0;
  for (const auto& f : {tiff, png}) bad |= DescribeFile(f);
  std::printf("  %-12s %8ju bytes\n", pdf.filename().c_str(), static_cast<uintmax_t>(fs::file_size(pdf)));
  HVImage_Destroy(back);
  HVImage_Destroy(page);
  CoUninitialize();
  if (bad) return Fail("reading file descriptions", bad);
  std::printf("\ndone\n");
  return 0;
}
