// A second process for the library's tests.
//
//   test_host -Embedding            serves the class kClsidHostDocument, whose
//                                   objects are documents of the library made
//                                   in this process (the library is loaded
//                                   from the registry the test made); it
//                                   writes its process id to
//                                   <runtime dir>/zonebook_host.pid and runs
//                                   until it is ended.
//   test_host lock-save FILE MARK   locks the image file FILE through a page
//                                   (creating MARK.try just before), then
//                                   creates MARK, writes a 4x4 bitmap to FILE
//                                   and unlocks; exit code 0 when every call
//                                   succeeded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atlbase.h"
#include "host_ids.h"
#include "hvlocalserver.h"
#include "hvrpc.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "wingdi.h"
#include "zonebook.h"

namespace {

[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACESLib};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return CoCreateInstance(CLSID_KSDocument, nullptr, CLSCTX_INPROC_SERVER, iid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// A 4x4 24-bit bitmap whose pixels all have the value `shade`.
std::string Bitmap(unsigned char shade) {
  std::string dib(40 + 4 * 12, static_cast<char>(shade));
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = 4;
  h.biHeight = 4;
  h.biPlanes = 1;
  h.biBitCount = 24;
  std::memcpy(dib.data(), &h, sizeof h);
  return dib;
}

int LockSave(const char* file, const char* mark) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CComPtr<IKSPage> page;
  if (FAILED(page.CoCreateInstance(CLSID_KSPage, nullptr, CLSCTX_INPROC_SERVER))) return 10;
  std::string path(file);
  page->put_FileName(CComBSTR(std::wstring(path.begin(), path.end()).c_str()));
  if (FILE* f = std::fopen((std::string(mark) + ".try").c_str(), "w")) std::fclose(f);
  if (page->put_Data(CComBSTR(L"LOCK"), CComVariant()) != S_OK) return 11;
  if (FILE* f = std::fopen(mark, "w")) std::fclose(f);
  std::string dib = Bitmap(0x40);
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(dib.size()));
  std::memcpy(bytes->pvData, dib.data(), dib.size());
  VARIANT v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = bytes;
  HRESULT hr = page->put_Data(CComBSTR(L"NEW_DIB"), v);
  SafeArrayDestroy(bytes);
  if (hr != S_OK) return 12;
  if (page->put_Data(CComBSTR(L"FORMAT"), CComVariant(40)) != S_OK) return 13;
  if (page->SaveImage() != S_OK) return 14;
  if (page->put_Data(CComBSTR(L"UNLOCK"), CComVariant()) != S_OK) return 15;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock-save" && argc == 4) return LockSave(argv[2], argv[3]);
  if (mode != "-Embedding" && mode != "/Embedding") return 2;
  if (const char* dir = std::getenv("HV_RUNTIME_DIR")) {
    if (FILE* f = std::fopen((std::string(dir) + "/zonebook_host.pid").c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  static Factory factory;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(zonebook_test::kClsidHostDocument, &factory, CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie)))
    return 3;
  return hv::rpc::RunApartment();
}
