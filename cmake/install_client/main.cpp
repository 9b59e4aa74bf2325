// Uses the installed headers and libraries: COM values, a GUID, the
// ATL-style classes, activation of a class that is not registered, and the
// installed registration program.  Exit 0 when all of it behaves.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "atlcom.h"
#include "hvguid.h"
#include "objbase.h"
#include "windows.h"

int main(int argc, char** argv) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) < 0) return 1;
  CComBSTR text(L"installed");
  if (text.Length() != 9) return 2;
  CLSID clsid{};
  if (CLSIDFromString(L"{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4010}", &clsid) != S_OK) return 3;
  CComVariant v(42);
  if (v.ChangeType(VT_BSTR) != S_OK || std::wstring(hv::BstrView(v.bstrVal)) != L"42") return 4;
  // A private, empty registry: nothing is registered there.
  std::string root = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/hv-install-client-XXXXXX";
  if (!mkdtemp(root.data())) return 5;
  setenv("HV_REGISTRY_ROOT", root.c_str(), 1);
  CComPtr<IUnknown> object;
  if (object.CoCreateInstance(clsid) != REGDB_E_CLASSNOTREG) return 6;
  // The installed registration program runs (and refuses a missing module).
  if (argc > 1) {
    std::string cmd = std::string("'") + argv[1] + "' /s /nonexistent/module.so >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 2) return 7;
  }
  std::printf("installed client: ok (%s)\n", hv::FormatGuidA(clsid).c_str());
  CoUninitialize();
  return 0;
}
