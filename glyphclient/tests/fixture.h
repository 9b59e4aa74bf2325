// The client's test fixture: a private registry with libzonebook.so and
// libglyphclient.so registered, a runtime directory of its own, the test's
// folder (also the scripted hosts' folder), and helpers to register hosts
// and read what they logged.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvguid.h"
#include "hvregtext.h"
#include "hvrpc.h"
#include "hvtesting/error_text.h"
#include "hvtesting/module_objects.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "oleauto.h"
#include "winbase.h"

extern char** environ;

namespace glyphclient::test {

namespace fs = std::filesystem;
constexpr HRESULT H(uint32_t code) { return static_cast<HRESULT>(code); }

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }
inline std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using hv::test::ErrorText;

// Whether process `pid` runs (a zombie counts as ended).
inline bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("HV_FAKE_HOST_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    for (const char* path : {ZONEBOOK_MODULE, GLYPHCLIENT_MODULE}) {
      HMODULE m = LoadLibraryW(Wide(path).c_str());
      ASSERT_NE(m, nullptr) << path;
      modules_.push_back(m);
      auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
      ASSERT_EQ(reg(), S_OK) << path;
    }
  }
  void TearDown() override {
    for (pid_t p : decoys_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    // Pages and zones a host was handed come back by its releases, after the
    // test's last call: the modules stay until their objects have ended.
    for (HMODULE m : modules_) EXPECT_TRUE(hv::test::AwaitModuleObjectsEnded(m));
    CoUninitialize();
    unsetenv("HV_RUNTIME_DIR");
    unsetenv("HV_FAKE_HOST_DIR");
  }

  // Registers `program` as the local server of ProgID `prog_id`.
  static void RegisterHost(const wchar_t* prog_id, const wchar_t* clsid, const std::string& program) {
    ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, std::wstring(prog_id) + L"\\CLSID", nullptr, clsid), ERROR_SUCCESS);
    ASSERT_EQ(hv::RegWriteText(HKEY_CLASSES_ROOT, L"CLSID\\" + std::wstring(clsid) + L"\\LocalServer32", nullptr,
                               Wide(program)),
              ERROR_SUCCESS);
  }
  static void RegisterFakeWest() {
    RegisterHost(L"glyphwest.KSProcess", L"{f18baf57-abf7-4da0-8a6a-6a0802a4836c}", FAKE_WEST);
  }
  static void RegisterFakeEast() {
    RegisterHost(L"glypheast.KSProcess", L"{0e003dd6-0cd4-4438-b71a-bda68e8ea953}", FAKE_EAST_HOST);
  }
  // The scripted hosts' processes over IKSProcessEx under `prog_id`.
  static void RegisterFakeEx(const wchar_t* prog_id, bool east) {
    RegisterHost(prog_id, east ? L"{a26305a9-343d-467d-a62f-7fd53fb18949}" : L"{e7d45541-0480-44e9-9ffd-a87a7ed34fa1}",
                 east ? FAKE_EAST_HOST : FAKE_WEST);
  }
  void Script(const char* role, const std::vector<std::string>& actions) {
    std::ofstream out(dir_.path() / (std::string(role) + ".script"));
    for (const auto& a : actions) out << a << "\n";
  }
  std::vector<std::string> HostLog(const char* role) const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / (std::string(role) + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const char* role, const std::string& line) const {
    size_t n = 0;
    for (const auto& l : HostLog(role)) n += l == line;
    return n;
  }

  CComPtr<IKSProcess> MakeClient(HRESULT* result = nullptr) {
    CComPtr<IKSProcess> p;
    HRESULT hr = p.CoCreateInstance(L"glyphclient.KSProcess", nullptr, CLSCTX_INPROC_SERVER);
    if (result) *result = hr;
    else EXPECT_EQ(hr, S_OK);
    return p;
  }
  // A zonebook page of the image `name` in the test's folder.
  CComPtr<IKSPage> MakePage(const std::string& name) {
    CComPtr<IKSPage> page;
    EXPECT_EQ(page.CoCreateInstance(L"zonebook.KSPage", nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(page->put_FileName(CComBSTR(Wide(Path(name)).c_str())), S_OK);
    return page;
  }
  // The file the page's item names.
  static std::string ItemFile(IKSPage* page, const wchar_t* item) {
    CComVariant v;
    if (FAILED(page->get_Data(CComBSTR(item), &v)) || v.vt != VT_DISPATCH || !v.pdispVal) return "(none)";
    CComQIPtr<IKSPage> carrier(v.pdispVal);
    CComBSTR name;
    if (!carrier || FAILED(carrier->get_FileName(&name)) || !name) return "(none)";
    return Narrow(static_cast<const wchar_t*>(name));
  }
  static LONG HostPid(IKSProcess* client) {
    CComVariant v;
    if (FAILED(client->get_Properties(CComBSTR(L"PID"), &v)) || v.vt != VT_I4) return 0;
    return v.lVal;
  }
  // A process that merely bears a host's program name, started by the test.
  pid_t StartDecoy(const std::string& name) {
    fs::path copy = decoy_dir_.path() / name;
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    pid_t pid = 0;
    std::string seconds = "120";
    std::string program = name;
    char* argv[] = {program.data(), seconds.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    decoys_.push_back(pid);
    return pid;
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_{"gcrun"};
  hv::test::TempDir dir_{"gcfiles"};
  hv::test::TempDir decoy_dir_{"gcdecoy"};
  std::vector<HMODULE> modules_;
  std::vector<pid_t> decoys_;
};

}  // namespace glyphclient::test
