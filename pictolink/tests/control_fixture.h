// The control as a host meets it: both modules registered in a private
// registry, the control made by ProgID, a runtime directory of the test's
// own (so the message bus and the running-object table are the test's),
// and the stand-in desktop client started directly or through an install
// folder whose launcher runs it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "pictolink.h"
#include "repoclient.h"
#include "windows.h"

namespace pictolink::test {

inline constexpr HRESULT kNoConnection = static_cast<HRESULT>(0x80040068u);
inline constexpr HRESULT kNoClient = static_cast<HRESULT>(0x80040069u);
inline constexpr HRESULT kNoInstallPath = static_cast<HRESULT>(0x8004006Au);
inline constexpr HRESULT kGenericError = static_cast<HRESULT>(0x8004006Bu);
inline constexpr HRESULT kNoResult = static_cast<HRESULT>(0x8004006Cu);
inline constexpr HRESULT kNoFolderPane = static_cast<HRESULT>(0x8004006Fu);
inline constexpr HRESULT kNoPage = static_cast<HRESULT>(0x80040070u);
inline constexpr HRESULT kNoLogout = static_cast<HRESULT>(0x80040071u);
inline constexpr HRESULT kNoMatch = static_cast<HRESULT>(0x80040072u);
inline constexpr HRESULT kRepositoryNotFound = static_cast<HRESULT>(0x80041B6Fu);

// The thread's COM error object, taken: description and source.
struct ErrorText {
  std::wstring description;
  std::wstring source;
  GUID guid{};
};
ErrorText TakeError();

// A member called by name through IDispatch with `args` in call order.
HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args, VARIANT* result = nullptr);

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CComPtr<IPictolink> NewControl();
  // Starts the stand-in with `behave` and waits until it is ready (its
  // windows made and, unless it never registers one, its automation
  // object registered).
  void StartClient(const std::string& behave = "normal");
  // Closes (or kills) a stand-in still running and waits for its end.
  void StopClient();
  // Whether the stand-in ended within a generous real-time bound.
  bool ClientEnded();
  // The stand-in's log, one entry per line.
  std::vector<std::string> Log() const;
  // The install folder in the registry (CurrentVersion "8.0"), holding a
  // launcher that runs the stand-in with `behave`; an empty `behave` makes
  // the folder without a launcher.
  void InstallClient(const std::string& behave);
  // The registry's "InstallPath" (under CurrentVersion "8.0") set to `path`.
  void SetInstallPath(const std::wstring& path);
  // The client's automation object, as a test's own caller reaches it.
  CComPtr<IDispatch> ClientObject();

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_{"pl-run"};
  hv::test::TempDir dir_{"pl"};
  std::filesystem::path log_;
  PROCESS_INFORMATION client_{};
  HMODULE repoclient_ = nullptr;
  HMODULE pictolink_ = nullptr;
};

}  // namespace pictolink::test
