// The OCR step of the main job: a page with known words is drawn and
// written as a bilevel 300 dpi TIFF, the western OCR host recognises it
// through COM (started as a local server from the registry), and the words
// of its text file are printed with the number of word boxes in its
// word-location file.
//
//   glyphwest_example <output-folder> [<glyphwest program to register first>]
//
// Exit code 0 when the page's words came back, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atlcom.h"
#include "file_page.h"
#include "glyphwest.h"
#include "hvrpc.h"
#include "ksinterfaces.h"
#include "ocrtestpage/test_page.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

[[gnu::used]] const void* const kLinked[] = {&hv::idl::lib::KSINTERFACESLib,
                                             reinterpret_cast<const void*>(&hv::rpc::QuitApartment)};

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output-folder> [<glyphwest program to register first>]\n", argv[0]);
    return 2;
  }
  fs::path out = argv[1];
  fs::create_directories(out);
  if (argc > 2 && std::system((std::string("'") + argv[2] + "' -RegServer").c_str()) != 0) {
    std::fprintf(stderr, "cannot register %s\n", argv[2]);
    return 1;
  }
  fs::path image = out / "ocr-page.tif";
  auto page = hv::ocrtest::RenderPage(hv::ocrtest::SampleLines(), 2550, 3300, hv::ocrtest::PageKind::kBilevel,
                                      image.string());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int rc = 1;
  {
    CComPtr<IKSProcess> process;
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(L"glyphwest.KSProcess.1", &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IKSProcess, reinterpret_cast<void**>(&process));
    if (FAILED(hr)) {
      std::fprintf(stderr, "cannot start the OCR host: 0x%08X\n", static_cast<unsigned>(hr));
    } else {
      glyphwest::FilePage p(image.wstring(), (out / "ocr-page.txt").wstring(), (out / "ocr-page.loc").wstring());
      hr = process->ProcessPage(&p);
      if (FAILED(hr)) {
        std::fprintf(stderr, "OCR failed: 0x%08X\n", static_cast<unsigned>(hr));
      } else {
        std::string text = Bytes(out / "ocr-page.txt"), words;
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
          unsigned u = static_cast<unsigned char>(text[i]) | (static_cast<unsigned char>(text[i + 1]) << 8);
          words.push_back(u == '\t' ? ' ' : u < 0x80 ? static_cast<char>(u) : '?');
        }
        size_t boxes = Bytes(out / "ocr-page.loc").size() / 8;
        double right = hv::ocrtest::CharacterAccuracy(page.text, words);
        std::printf("OCR of %s: %zu word boxes, %.1f%% of the characters right\n%s", image.c_str(), boxes,
                    100 * right, words.c_str());
        rc = right >= 0.98 ? 0 : 1;
      }
    }
  }
  CoUninitialize();
  return rc;
}
