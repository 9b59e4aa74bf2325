#include "control_fixture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktopclient/contract.h"
#include "objbase.h"
#include "oleauto.h"
#include "oleauto_activeobject.h"
#include "winreg.h"

namespace pictolink::test {

namespace {

HMODULE Register(const char* path) {
  HMODULE m = LoadLibraryW(std::filesystem::path(path).wstring().c_str());
  EXPECT_NE(m, nullptr) << path;
  if (!m) return nullptr;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
  // A module without the export counts as E_FAIL, so it fails the same check as a registration
  // that went wrong.
  EXPECT_EQ(reg ? reg() : E_FAIL, S_OK) << path;
  return m;
}

// Polls (real time, bounded) until `ready` holds.
template <class F>
bool Await(F ready) {
  // 3000 polls of 10 ms bound the wait at about 30 seconds, plus the time ready() itself takes.
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The registry wants the size in bytes with the terminator: "8.0" is stored as 4 *
  // sizeof(wchar_t) bytes.
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

}  // namespace

ErrorText TakeError() {
  ErrorText out;
  CComPtr<IErrorInfo> info;
  // GetErrorInfo also clears the thread's error object, so a second call without a new failure
  // returns empty texts.
  if (GetErrorInfo(0, &info) != S_OK || !info) return out;
  CComBSTR description, source;
  info->GetDescription(&description);
  info->GetSource(&source);
  info->GetGUID(&out.guid);
  if (description) out.description = description.m_str;
  if (source) out.source = source.m_str;
  return out;
}

HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args, VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // IDispatch expects the arguments last first: {a, b} in call order is passed as {b, a}.
  std::reverse(args.begin(), args.end());
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  CComVariant ignored;
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result ? result : &ignored,
                        nullptr, nullptr);
}

void ControlTest::SetUp() {
  setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  repoclient_ = Register(HV_REPOCLIENT_MODULE);
  pictolink_ = Register(PICTOLINK_MODULE);
  log_ = dir_ / "client.log";
}

void ControlTest::TearDown() {
  // The client must go while HV_RUNTIME_DIR is still set, because StopClient finds its window on
  // this directory's message bus.
  StopClient();
  SetErrorInfo(0, nullptr);
  CoUninitialize();
  unsetenv("HV_RUNTIME_DIR");
}

CComPtr<IPictolink> ControlTest::NewControl() {
  CComPtr<IPictolink> control;
  EXPECT_EQ(control.CoCreateInstance(L"Halvorn.Pictolink80", nullptr, CLSCTX_INPROC_SERVER), S_OK);
  return control;
}

void ControlTest::StartClient(const std::string& behave) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::wstring line = std::filesystem::path(HV_DESKTOP_STANDIN).wstring() + L" --log " + log_.wstring() +
                      L" --exit-with-parent --behave " + std::wstring(behave.begin(), behave.end());
  // CreateProcessW may write into the command line, hence the mutable buffer.
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &client_));
  // The stand-in logs "ready" once its windows and object are all there.
  ASSERT_TRUE(Await([&] {
    std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), "ready") != log.end();
  }));
}

bool ControlTest::ClientEnded() {
  // Without a process from StartClient there is no handle to wait on, and the answer is true; a
  // client begun by the launcher is not tracked here.
  if (!client_.hProcess) return true;
  return WaitForSingleObject(client_.hProcess, 30000) == WAIT_OBJECT_0;
}

void ControlTest::StopClient() {
  // Finding the window by class also reaches a client the launcher started; that one is only asked
  // to close, not waited for.
  if (HWND main = FindWindowW(desktopclient::kMainWindowClass, nullptr)) PostMessageW(main, WM_CLOSE, 0, 0);
  if (!client_.hProcess) return;
  if (WaitForSingleObject(client_.hProcess, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(client_.hProcess, 1);
    WaitForSingleObject(client_.hProcess, 10000);
  }
  CloseHandle(client_.hProcess);
  CloseHandle(client_.hThread);
  // Cleared so that a later call, such as TearDown's after a test's own, does not close the
  // handles twice.
  client_ = PROCESS_INFORMATION{};
}

std::vector<std::string> ControlTest::Log() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void ControlTest::SetInstallPath(const std::wstring& path) {
  HKEY client = nullptr, version = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Client", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &client, nullptr),
            ERROR_SUCCESS);
  SetString(client, L"CurrentVersion", L"8.0");
  ASSERT_EQ(RegCreateKeyExW(client, L"8.0", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &version, nullptr), ERROR_SUCCESS);
  SetString(version, L"InstallPath", path);
  RegCloseKey(version);
  RegCloseKey(client);
}

void ControlTest::InstallClient(const std::string& behave) {
  // A blank in the folder's name: the launcher is quoted, not searched for.
  std::filesystem::path folder = dir_ / "install dir";
  std::filesystem::create_directories(folder);
  ASSERT_NO_FATAL_FAILURE(SetInstallPath(folder.wstring()));
  if (behave.empty()) return;
  // The launcher's name without ".exe", as programs are named here.
  std::filesystem::path launcher = folder / "HVStart";
  std::ofstream out(launcher);
  out << "#!/bin/sh\nexec '" << HV_DESKTOP_STANDIN << "' --log '" << log_.string() << "' --exit-with-parent --behave " << behave
      << " \"$@\"\n";
  // Closed first so that the whole script is on disk, and no longer open for writing, before
  // anything runs it.
  out.close();
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
}

CComPtr<IDispatch> ControlTest::ClientObject() {
  CComPtr<IUnknown> active;
  EXPECT_EQ(GetActiveObject(desktopclient::kClientClassId, nullptr, &active), S_OK);
  CComPtr<IDispatch> client;
  if (active) active->QueryInterface(desktopclient::kClientInterfaceId, reinterpret_cast<void**>(&client));
  return client;
}

}  // namespace pictolink::test
