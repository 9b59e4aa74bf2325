// The system's main job, run by scripts/run.sh: drives what the runtime
// offers end to end and prints what it did.
//
//   hv-example [output-folder]
//
// 1. Registers the repository client library (librepoclient.so) in a
//    private registry under the output folder, as a setup program would,
//    and finds its type library again through the registry.
// 2. Makes a bilevel 300-dpi letter-width page, writes it as a Group 4 TIFF,
//    converts it to PNG, and writes an image-only PDF from it; reads each
//    file's description back.
// Exit status 0 when every step worked.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hvguid.h"
#include "objbase.h"
#include "oleauto.h"
#include "rasterkit.h"
#include "winbase.h"
#include "windows.h"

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
  fs::path out = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "hv-example";
  std::error_code ec;
  fs::remove_all(out, ec);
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

  // ---- 2. a page through the imaging library ----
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
