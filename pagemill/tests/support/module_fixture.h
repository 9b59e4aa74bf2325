// The module as callers meet it: a private registry with librepoclient.so
// and libpagemill.so registered, a local-engine folder whose repository
// the repository client's objects reach by name (the client starts the
// engine), a document made in its root folder, and the exporter made by
// ProgID.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill::test {

// Loads a COM module and registers it (DllRegisterServer) in the test's
// registry; the caller frees it.
HMODULE RegisterModule(const char* path);
// Late-bound member of `object` (a property read or method call).
HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> args, VARIANT* result);
CComPtr<IDispatch> Object(IDispatch* object, const wchar_t* name, std::vector<CComVariant> args = {});
std::wstring ErrorDescription();
// The elements of a one-dimensional byte array (lower bound 0 expected).
std::vector<uint8_t> HeldBytes(const VARIANT& v);
std::wstring ErrorSource();
// A VT_ARRAY | VT_UI1 holding the bytes.
CComVariant ByteArray(const void* bytes, size_t n);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The repository (an IHVDatabase), logged in as the administrator.
  void OpenRepository();
  // A new account of the repository (not an administrator; the engine's
  // "adduser") and the repository as it logs in, in a session of its own.
  CComPtr<IDispatch> LogInAsNewUser(const wchar_t* user);
  // A new document in the root folder.
  CComPtr<IHVDocument> NewDocument(const wchar_t* name);
  // Stores `bytes` as the document's electronic file.
  void PutElectronicFile(IHVDocument* document, const std::string& bytes);
  CComPtr<IDocumentExporter> NewExporter();
  // Adds a page at the end of the document with `bytes` as its image.
  CComPtr<IHVPage> AddPage(IHVDocument* document, const std::vector<uint8_t>& bytes);
  static void PutImage(IHVPage* page, const std::vector<uint8_t>& bytes);
  // Gives the page its text and, word by word, its word locations.
  static void PutText(IHVPage* page, const std::wstring& text, const std::vector<HVRectStruct>& words = {});

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir dir_{"pm-module"};
  HMODULE repoclient_ = nullptr;
  HMODULE pagemill_ = nullptr;
  CComPtr<IDispatch> repository_;
  CComPtr<IDispatch> connection_;
  std::vector<CComPtr<IDispatch>> otherConnections_;

 private:
  // The first repository of the engine folder, logged in as `user`.
  void LogIn(const wchar_t* user, CComPtr<IDispatch>& repository, CComPtr<IDispatch>& connection);
};

}  // namespace pagemill::test
