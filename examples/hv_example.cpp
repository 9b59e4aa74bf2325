// The system's main job, run by scripts/run.sh: drives what the runtime
// offers end to end and prints what it did.
//
//   hv-example [output-folder]
//
// Everything goes into a run folder it makes: the output folder (default
// $TMPDIR/hv-example-<user>) itself when it does not exist yet, else a new
// "run-XXXXXX" inside it (nothing that was there is changed or deleted).
// --help prints the usage; any other option, or a second folder, is named
// with the usage and exit status 2.
//
// 1. Registers the repository client library (librepoclient.so) in a
//    private registry in the run folder, as a setup program would, and
//    finds its type library again through the registry.
// 2. Draws a page of known words; the western OCR host, registered in the
//    private registry and started by COM as a local server, recognises it;
//    prints the words and how many characters came back right.
// 3. Makes a database folder with the local engine's init (a random
//    password for its administrator, handed over on standard input), then
//    works through the repository client's objects by name, as a script
//    does: repoclient.Application lists the folder's repositories (the
//    client starts the engine for the folder), repoclient.Connection logs
//    in to the first, and the session's and repository's properties are
//    printed.  In the repository it makes a folder and a document; the
//    document processor imports the scanned page as the document's first
//    page (pagemill.DocumentImporter) and recognises it through the OCR
//    client and the western host (pagemill.OCREngine), which stores the
//    text and word locations on the page; they are read back and compared
//    with what the host read in step 2; the document processor exports the
//    document as a searchable PDF, whose text layer pdftotext reads back,
//    and as a PNG with a watermark stamped in, whose grey pixels are counted;
//    then a blackout over one recognised word is burnt into a second
//    searchable PDF: pdftotext finds the other words there but not that
//    one, and the page pdftoppm draws of it is dark under the blackout.
// 4. Makes a bilevel 300-dpi letter-width page, writes it as a Group 4 TIFF,
//    converts it to PNG, and writes an image-only PDF from it; reads each
//    file's description back.
// Exit status 0 when every step worked.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <algorithm>

#include "atlbase.h"
#include "hvguid.h"
#include "hvutf16.h"
#include "objbase.h"
#include "oleauto.h"
#include "rasterkit.h"
#include "winbase.h"
#include "windows.h"

// POSIX after the platform headers: <fcntl.h> defines names (LOCK_WRITE)
// that the platform's headers declare as enumerators.
#include <fcntl.h>
#include <pwd.h>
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

// The whole content of a file (empty when it cannot be read).
std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// Runs `args` to its end with its standard output in *out and its errors
// appended to `errors`; its exit status, -1 when it could not be started.
int Capture(const std::vector<std::string>& args, const std::filesystem::path& errors, std::string* out) {
  int pipe = -1;
  pid_t tool = Start(args, -1, &pipe, errors);
  if (!tool) return -1;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe, buf, sizeof buf)) > 0;) out->append(buf, size_t(n));
  ::close(pipe);
  return ExitStatus(tool);
}

// Late-bound calls, as a script makes them: a member of `object` by name.
HRESULT CallByName(IDispatch* object, const wchar_t* name, WORD kind, std::vector<CComVariant> arguments,
                   VARIANT* result) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::reverse(arguments.begin(), arguments.end());  // the last argument comes first
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{arguments.data(), kind == DISPATCH_PROPERTYPUT ? &put : nullptr,
                    static_cast<UINT>(arguments.size()), kind == DISPATCH_PROPERTYPUT ? 1u : 0u};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
}

std::wstring TextOf(IDispatch* object, const wchar_t* name) {
  CComVariant value;
  if (FAILED(CallByName(object, name, DISPATCH_PROPERTYGET, {}, &value)) || FAILED(value.ChangeType(VT_BSTR)))
    return L"?";
  return value.bstrVal ? value.bstrVal : L"";
}

// The description the library left for a failed call, if any.
std::wstring LastErrorText() {
  CComPtr<IErrorInfo> info;
  CComBSTR text;
  if (GetErrorInfo(0, &info) != S_OK || !info || FAILED(info->GetDescription(&text)) || !text) return L"";
  return std::wstring(text);
}

// Step 2: a drawn page recognised by the western OCR host; its page, text
// and word locations stay in <run>/ocr for the repository step.
int RunOcr(const std::filesystem::path& out) {
  // The OCR client program registers the host in the run folder's registry
  // (inherited through the environment) and has COM start it.
  std::printf("\nOCR:\n");
  std::fflush(stdout);
  int ocrOut = -1;
  pid_t ocr = Start({HV_OCR_EXAMPLE, (out / "ocr").string(), HV_OCR_HOST}, -1, &ocrOut, out / "ocr.log");
  if (!ocr) return Fail("starting the OCR step", errno);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ocrOut, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(ocrOut);
  for (size_t at = 0; at < said.size();) {
    size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    std::printf("  %.*s\n", static_cast<int>(end - at), said.c_str() + at);
    at = end + 1;
  }
  if (ExitStatus(ocr) != 0) return Fail("the OCR step (see ocr.log)", 0);
  return 0;
}

// Registers a COM module (DllRegisterServer) in the private registry.
HRESULT RegisterModule(const char* path) {
  HMODULE module = LoadLibraryW(std::filesystem::path(path).wstring().c_str());
  auto regsvr = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
  return regsvr ? regsvr() : E_FAIL;
}

// Step 3, in the repository: a folder and a document made in it; the OCR
// step's scanned page imported as the document's first page by the
// document processor's importer (pagemill.DocumentImporter), then
// recognised by its OCR engine (pagemill.OCREngine), which has the OCR
// client (glyphclient) hand the page to the western host and stores the
// recognised text and word locations on the page; all read back through a
// fresh page object and compared with what the host read in step 2.
int StoreScannedPage(IDispatch* repository, const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  const fs::path ocr = run / "ocr", scan = ocr / "ocr-page.tif", textFile = ocr / "ocr-page.txt";
  std::string boxes = Bytes(ocr / "ocr-page.loc");
  auto make = [](const wchar_t* progId, CComPtr<IDispatch>& object) {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    return hr;
  };
  auto get = [](IDispatch* object, const wchar_t* name, std::vector<CComVariant> arguments, CComPtr<IDispatch>& out) {
    CComVariant value;
    HRESULT hr = CallByName(object, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(arguments), &value);
    if (SUCCEEDED(hr) && (value.vt != VT_DISPATCH || !value.pdispVal)) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) out = value.pdispVal;
    return hr;
  };
  for (const char* module : {HV_PAGEMILL_MODULE, HV_ZONEBOOK_MODULE, HV_GLYPHCLIENT_MODULE}) {
    if (HRESULT hr = RegisterModule(module); FAILED(hr)) return Fail(module, hr);
  }
  CComVariant nothing, noVolume(static_cast<IDispatch*>(nullptr));
  CComPtr<IDispatch> root, folder, document, pages, importer, engine;
  HRESULT hr = get(repository, L"RootFolder", {}, root);
  if (SUCCEEDED(hr)) hr = make(L"repoclient.Folder", folder);
  if (SUCCEEDED(hr))
    hr = CallByName(folder, L"Create", DISPATCH_METHOD, {CComVariant(L"Scans"), CComVariant(root), CComVariant(false)},
                    &nothing);
  if (SUCCEEDED(hr)) hr = make(L"repoclient.Document", document);
  if (SUCCEEDED(hr))
    hr = CallByName(document, L"Create", DISPATCH_METHOD,
                    {CComVariant(L"Scanned page"), CComVariant(folder), noVolume, CComVariant(false)}, &nothing);
  if (FAILED(hr)) return Fail("making the folder and the document", hr);
  hr = make(L"pagemill.DocumentImporter", importer);
  if (SUCCEEDED(hr)) hr = CallByName(importer, L"Document", DISPATCH_PROPERTYPUT, {CComVariant(document)}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(importer, L"ImportImagesFromFile", DISPATCH_METHOD, {CComVariant(scan.wstring().c_str())}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("importing the scanned page", hr);
  }
  std::printf("  imported %s into \\Scans\\Scanned page through pagemill.DocumentImporter\n", scan.filename().c_str());
  hr = get(document, L"Pages", {}, pages);
  if (SUCCEEDED(hr)) hr = CallByName(pages, L"MarkAllPages", DISPATCH_METHOD, {}, &nothing);
  if (SUCCEEDED(hr)) hr = make(L"pagemill.OCREngine", engine);
  if (SUCCEEDED(hr)) hr = CallByName(engine, L"OCRMarkedPages", DISPATCH_METHOD, {CComVariant(pages)}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("recognising the page through pagemill.OCREngine", hr);
  }
  std::printf("  recognised through pagemill.OCREngine (OCR client and western host): text and word locations stored\n");

  // Read back through a document and a page loaded afresh.
  CComPtr<IDispatch> stored, storedPages, storedPage, storedImage, reader, thumbnail, storedText, storedLocations;
  hr = get(repository, L"GetEntryByPath", {CComVariant(L"\\Scans\\Scanned page")}, stored);
  if (SUCCEEDED(hr)) hr = get(stored, L"Pages", {}, storedPages);
  if (SUCCEEDED(hr)) hr = get(storedPages, L"Item", {CComVariant(1)}, storedPage);
  if (SUCCEEDED(hr)) hr = get(storedPage, L"Image", {}, storedImage);
  if (SUCCEEDED(hr)) hr = get(storedImage, L"ReadStream", {}, reader);
  const fs::path back = run / "page-back.tif";
  if (SUCCEEDED(hr)) hr = CallByName(reader, L"Export", DISPATCH_METHOD, {CComVariant(back.wstring().c_str())}, &nothing);
  if (FAILED(hr)) return Fail("reading the page image back", hr);
  // The importer stores the page as it decoded it (a bilevel page as a
  // Group 4 TIFF): the same size and depth as the scan.
  BITMAPINFOHEADER scanned{}, storedInfo{};
  scanned.biSize = storedInfo.biSize = 40;
  int scannedPages = 0, storedPageCount = 0;
  HVImage_GetFileInfo(scan.wstring().c_str(), &scanned, &scannedPages);
  HVImage_GetFileInfo(back.wstring().c_str(), &storedInfo, &storedPageCount);
  if (storedInfo.biWidth != scanned.biWidth || storedInfo.biHeight != scanned.biHeight ||
      storedInfo.biBitCount != scanned.biBitCount || storedInfo.biWidth == 0)
    return Fail("comparing the page image read back", 0);
  hr = get(storedImage, L"GetThumbnail", {}, thumbnail);
  if (FAILED(hr)) return Fail("reading the page's thumbnail", hr);
  std::printf("  page image read back: %ls x %ls pixels at %ls dpi as scanned, thumbnail %ls x %ls\n",
              TextOf(storedImage, L"Width").c_str(), TextOf(storedImage, L"Height").c_str(),
              TextOf(storedImage, L"XDotsPerInch").c_str(), TextOf(thumbnail, L"XSize").c_str(),
              TextOf(thumbnail, L"YSize").c_str());
  hr = get(storedPage, L"Text", {}, storedText);
  if (FAILED(hr)) return Fail("reading the page text back", hr);
  // The words the host read in step 2, each found in the stored text.
  std::string utf16 = Bytes(textFile);
  if (utf16.size() >= 2 && utf16[0] == '\xFF' && utf16[1] == '\xFE') utf16.erase(0, 2);
  std::wstring hostText = hv::FromUtf16Le(utf16.data(), utf16.size()), storedValue = TextOf(storedText, L"Text");
  size_t hostWords = 0, found = 0;
  for (size_t at = 0; at < hostText.size();) {
    size_t start = hostText.find_first_not_of(L" \t\r\n\f", at);
    if (start == std::wstring::npos) break;
    size_t end = hostText.find_first_of(L" \t\r\n\f", start);
    if (end == std::wstring::npos) end = hostText.size();
    ++hostWords;
    found += storedValue.find(hostText.substr(start, end - start)) != std::wstring::npos;
    at = end;
  }
  if (hostWords == 0 || found != hostWords) return Fail("comparing the page text read back", long(found));
  hr = get(storedPage, L"WordLocations", {}, storedLocations);
  if (FAILED(hr)) return Fail("reading the word locations back", hr);
  if (TextOf(storedLocations, L"Count") != std::to_wstring(boxes.size() / 8))
    return Fail("comparing the word locations read back", 0);
  std::printf("  page text read back: %ls words, all %zu words the host read; word locations read back: %ls\n",
              TextOf(storedText, L"WordCount").c_str(), hostWords, TextOf(storedLocations, L"Count").c_str());
  return 0;
}

// After the page is stored: the document processor (libpagemill.so,
// registered in the private registry) exports the document as a searchable
// PDF through pagemill.DocumentExporter by name, and pdftotext reads the
// PDF's text layer back: every word of the page text must be there.
int ExportSearchablePdf(IDispatch* repository, const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  CLSID clsid{};
  CComPtr<IDispatch> exporter;
  CComVariant document, nothing, text, words;
  HRESULT hr = CLSIDFromProgID(L"pagemill.DocumentExporter", &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&exporter));
  if (FAILED(hr)) return Fail("creating pagemill.DocumentExporter", hr);
  const fs::path pdf = run / "scanned-page.pdf";
  hr = CallByName(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(L"\\Scans\\Scanned page")}, &document);
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"SourceDocument", DISPATCH_PROPERTYPUT, {document}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"Format", DISPATCH_PROPERTYPUT, {CComVariant(3)}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(exporter, L"ExportToFile", DISPATCH_METHOD, {CComVariant(pdf.wstring().c_str())}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("exporting the document as a PDF", hr);
  }
  // The words of the page text, as the repository splits it.
  CComVariant pages, page;
  hr = CallByName(document.pdispVal, L"Pages", DISPATCH_PROPERTYGET, {}, &pages);
  if (SUCCEEDED(hr)) hr = CallByName(pages.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &page);
  if (SUCCEEDED(hr)) hr = CallByName(page.pdispVal, L"Text", DISPATCH_PROPERTYGET, {}, &text);
  if (FAILED(hr) || text.vt != VT_DISPATCH) return Fail("reading the page text", hr);
  long count = std::wcstol(TextOf(text.pdispVal, L"WordCount").c_str(), nullptr, 10);
  std::vector<std::string> expected;
  for (long i = 1; i <= count; ++i) {
    CComVariant word;
    if (FAILED(CallByName(text.pdispVal, L"Word", DISPATCH_PROPERTYGET, {CComVariant(i)}, &word)) ||
        word.vt != VT_DISPATCH)
      return Fail("reading a word of the page text", i);
    std::wstring w = TextOf(word.pdispVal, L"Text");
    if (!w.empty()) expected.emplace_back(w.begin(), w.end());
  }
  std::string layer;
  if (Capture({"/usr/bin/pdftotext", pdf.string(), "-"}, run / "pdftotext.log", &layer) != 0)
    return Fail("pdftotext (see pdftotext.log)", 0);
  size_t found = 0;
  for (const std::string& w : expected) found += layer.find(w) != std::string::npos;
  std::printf("  exported as a searchable PDF: %s, %ju bytes; pdftotext finds %zu of the page's %zu words\n",
              pdf.filename().c_str(), static_cast<uintmax_t>(fs::file_size(pdf)), found, expected.size());
  if (expected.empty() || found != expected.size()) return Fail("finding the page's words in the PDF", 0);

  // The same page with a watermark: the repository's watermark options
  // size and place it, the exporter stamps it grey into the page image.
  CComVariant options;
  hr = CallByName(repository, L"DatabaseOptions", DISPATCH_PROPERTYGET, {}, &options);
  if (SUCCEEDED(hr)) hr = CallByName(options.pdispVal, L"WatermarkPointSize", DISPATCH_PROPERTYPUT, {CComVariant(70)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(options.pdispVal, L"WatermarkRotation", DISPATCH_PROPERTYPUT, {CComVariant(30)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(options.pdispVal, L"WatermarkXPosition", DISPATCH_PROPERTYPUT, {CComVariant(1)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(options.pdispVal, L"WatermarkYPosition", DISPATCH_PROPERTYPUT, {CComVariant(1)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(options.pdispVal, L"Update", DISPATCH_METHOD, {}, &nothing);
  const fs::path marked = run / "watermarked-page.png";
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"Format", DISPATCH_PROPERTYPUT, {CComVariant(1)}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(exporter, L"WatermarkText", DISPATCH_PROPERTYPUT, {CComVariant(L"CONFIDENTIAL")}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(exporter, L"ExportToFile", DISPATCH_METHOD, {CComVariant(marked.wstring().c_str())}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("exporting the page with a watermark", hr);
  }
  HVImageHandle image = 0;
  long grey = 0;
  int width = 0, height = 0;
  HVImage_Create(&image);
  if (HVImage_ReadFile(image, marked.wstring().c_str(), 0) == 0 && HVImage_Modify(image, 2, 24) == 0) {
    HVImage_QueryImage(image, 1, &width);
    HVImage_QueryImage(image, 2, &height);
    HGLOBAL memory = nullptr;
    int size = 0;
    if (HVImage_WriteAllocMem(image, &memory, &size, HVIMAGE_FORMAT_DIB, 0) == 0) {
      const auto* p = static_cast<const unsigned char*>(GlobalLock(memory));
      size_t stride = size_t((24 * width + 31) / 32 * 4);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const unsigned char* px = p + 40 + size_t(y) * stride + size_t(x) * 3;
          grey += px[0] == px[1] && px[1] == px[2] && px[0] > 0x40 && px[0] < 0xD0;
        }
      GlobalUnlock(memory);
    }
    if (memory) HVImage_DeallocMem(memory);
  }
  HVImage_Destroy(image);
  std::printf("  exported with the watermark CONFIDENTIAL: %s, %ld grey pixels of the stamp\n", marked.filename().c_str(),
              grey);
  if (grey == 0) return Fail("finding the watermark in the exported page", 0);
  return 0;
}

// After the searchable PDF: a blackout over one word of the OCRed page
// (an annotation with the word's text range and its box), burnt in by the
// exporter into a second searchable PDF.  pdftotext no longer finds that
// word there while it finds the others, and the page as pdftoppm draws it
// is dark where the blackout lies.
int ExportRedactedPdf(IDispatch* repository, const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  CComVariant document, pages, page, image, text, nothing;
  HRESULT hr = CallByName(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(L"\\Scans\\Scanned page")},
                          &document);
  if (SUCCEEDED(hr)) hr = CallByName(document.pdispVal, L"Pages", DISPATCH_PROPERTYGET, {}, &pages);
  if (SUCCEEDED(hr)) hr = CallByName(pages.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &page);
  if (SUCCEEDED(hr)) hr = CallByName(page.pdispVal, L"Image", DISPATCH_PROPERTYGET, {}, &image);
  if (SUCCEEDED(hr)) hr = CallByName(page.pdispVal, L"Text", DISPATCH_PROPERTYGET, {}, &text);
  if (FAILED(hr) || text.vt != VT_DISPATCH || image.vt != VT_DISPATCH) return Fail("reading the page to redact", hr);
  // The words with their places in the page text and on the page.
  struct Word {
    std::string text;
    long start;
    long box[4];
  };
  std::vector<Word> words;
  long count = std::wcstol(TextOf(text.pdispVal, L"WordCount").c_str(), nullptr, 10), offset = 0;
  for (long i = 1; i <= count; ++i) {
    CComVariant word, box;
    if (FAILED(CallByName(text.pdispVal, L"Word", DISPATCH_PROPERTYGET, {CComVariant(i)}, &word)) ||
        FAILED(CallByName(word.pdispVal, L"Dimensions", DISPATCH_PROPERTYGET, {}, &box)) || box.vt != VT_DISPATCH)
      return Fail("reading a word of the page", i);
    std::wstring w = TextOf(word.pdispVal, L"Text");
    Word entry{std::string(w.begin(), w.end()), offset, {}};
    const wchar_t* sides[] = {L"Left", L"Top", L"Right", L"Bottom"};
    for (int k = 0; k < 4; ++k) entry.box[k] = std::wcstol(TextOf(box.pdispVal, sides[k]).c_str(), nullptr, 10);
    offset += long(w.size() + TextOf(word.pdispVal, L"TrailingDelimiters").size());
    if (!w.empty()) words.push_back(entry);
  }
  // The word to hide: the last one of four letters or more that no other
  // word holds, so that finding it anywhere in the text layer is a leak.
  const Word* hidden = nullptr;
  for (const Word& w : words) {
    if (w.text.size() < 4 || !std::all_of(w.text.begin(), w.text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
      continue;
    if (w.box[2] <= w.box[0] + 4 || w.box[3] <= w.box[1] + 4) continue;
    bool alone = true;
    for (const Word& other : words) alone = alone && (&other == &w || other.text.find(w.text) == std::string::npos);
    if (alone) hidden = &w;
  }
  if (!hidden) return Fail("finding a word of the page to black out", 0);
  CComVariant blackout, rect;
  hr = CallByName(page.pdispVal, L"AddAnnotation", DISPATCH_METHOD, {CComVariant(2L)}, &blackout);
  if (SUCCEEDED(hr) && blackout.vt != VT_DISPATCH) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = CallByName(blackout.pdispVal, L"Color", DISPATCH_PROPERTYPUT, {CComVariant(0L)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(blackout.pdispVal, L"Start", DISPATCH_PROPERTYPUT, {CComVariant(hidden->start)}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(blackout.pdispVal, L"End", DISPATCH_PROPERTYPUT,
                    {CComVariant(long(hidden->start + long(hidden->text.size()) - 1))}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(blackout.pdispVal, L"AddRectangle", DISPATCH_METHOD, {}, &rect);
  const wchar_t* sides[] = {L"Left", L"Top", L"Right", L"Bottom"};
  for (int k = 0; k < 4 && SUCCEEDED(hr); ++k)
    hr = CallByName(rect.pdispVal, sides[k], DISPATCH_PROPERTYPUT, {CComVariant(hidden->box[k])}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(page.pdispVal, L"Update", DISPATCH_METHOD, {}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("adding the blackout", hr);
  }
  // A second searchable PDF with the blackout burnt in.
  CLSID clsid{};
  CComPtr<IDispatch> exporter;
  CComVariant stored;
  const fs::path pdf = run / "redacted-page.pdf";
  hr = CLSIDFromProgID(L"pagemill.DocumentExporter", &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&exporter));
  if (SUCCEEDED(hr))
    hr = CallByName(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(L"\\Scans\\Scanned page")}, &stored);
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"SourceDocument", DISPATCH_PROPERTYPUT, {stored}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"Format", DISPATCH_PROPERTYPUT, {CComVariant(3)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(exporter, L"BlackoutRedactions", DISPATCH_PROPERTYPUT, {CComVariant(true)}, &nothing);
  if (SUCCEEDED(hr))
    hr = CallByName(exporter, L"ExportToFile", DISPATCH_METHOD, {CComVariant(pdf.wstring().c_str())}, &nothing);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("exporting the redacted PDF", hr);
  }
  std::string layer;
  if (Capture({"/usr/bin/pdftotext", pdf.string(), "-"}, run / "pdftotext.log", &layer) != 0)
    return Fail("pdftotext of the redacted PDF (see pdftotext.log)", 0);
  size_t others = 0, found = 0;
  for (const Word& w : words) {
    if (w.text == hidden->text) continue;
    ++others;
    found += layer.find(w.text) != std::string::npos;
  }
  bool leaked = layer.find(hidden->text) != std::string::npos;
  // The page as a reader draws it, at the image's resolution: the
  // blackout's pixels (a margin of two pixels left aside) are dark.
  long dpi = std::wcstol(TextOf(image.pdispVal, L"XDotsPerInch").c_str(), nullptr, 10);
  long imageWidth = std::wcstol(TextOf(image.pdispVal, L"Width").c_str(), nullptr, 10);
  const fs::path drawn = run / "redacted-page";
  std::string ignored;
  if (dpi <= 0 || imageWidth <= 0 ||
      Capture({"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-gray", "-singlefile", pdf.string(), drawn.string()},
              run / "pdftoppm.log", &ignored) != 0)
    return Fail("pdftoppm of the redacted PDF (see pdftoppm.log)", 0);
  std::string pgm = Bytes(drawn.string() + ".pgm");
  int width = 0, height = 0, depth = 0, used = 0;
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &width, &height, &depth, &used) != 3 || depth != 255 || width <= 0 ||
      height <= 0 || pgm.size() < size_t(used) + 1 + size_t(width) * size_t(height))
    return Fail("reading the drawn page", 0);
  const unsigned char* pixels = reinterpret_cast<const unsigned char*>(pgm.data()) + used + 1;
  double scale = double(width) / double(imageWidth);
  long dark = 0, total = 0;
  for (long y = long((hidden->box[1] + 2) * scale); y < long((hidden->box[3] - 2) * scale) && y < height; ++y)
    for (long x = long((hidden->box[0] + 2) * scale); x < long((hidden->box[2] - 2) * scale) && x < width; ++x) {
      ++total;
      dark += pixels[size_t(y) * size_t(width) + size_t(x)] < 0x40;
    }
  std::printf("  burnt a blackout over \"%s\" into %s: pdftotext finds %zu of the other %zu words and %s; "
              "%ld of the blackout's %ld pixels are dark\n",
              hidden->text.c_str(), pdf.filename().c_str(), found, others,
              leaked ? "the blacked-out word too" : "not the blacked-out word", dark, total);
  if (leaked) return Fail("keeping the blacked-out word out of the PDF", 0);
  if (found != others) return Fail("finding the other words in the redacted PDF", long(found));
  if (total == 0 || dark != total) return Fail("finding the blackout dark in the redacted PDF", dark);
  return 0;
}

// After the page is stored: a full-text search of the repository for a
// word of the page's text finds the document, and its hit is printed with
// its page, its line of text and its rectangle on the page image.
int SearchScannedPage(IDispatch* repository) {
  CComVariant document, pages, page, text, search, nothing, hits, hit, contexts, context, words, found;
  HRESULT hr = CallByName(repository, L"GetEntryByPath", DISPATCH_METHOD, {CComVariant(L"\\Scans\\Scanned page")},
                          &document);
  if (SUCCEEDED(hr)) hr = CallByName(document.pdispVal, L"Pages", DISPATCH_PROPERTYGET, {}, &pages);
  if (SUCCEEDED(hr)) hr = CallByName(pages.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &page);
  if (SUCCEEDED(hr)) hr = CallByName(page.pdispVal, L"Text", DISPATCH_PROPERTYGET, {}, &text);
  if (FAILED(hr) || text.vt != VT_DISPATCH) return Fail("reading the page text to search", hr);
  std::wstring wanted;
  long count = std::wcstol(TextOf(text.pdispVal, L"WordCount").c_str(), nullptr, 10);
  for (long i = 1; i <= count && wanted.empty(); ++i) {
    CComVariant word;
    if (FAILED(CallByName(text.pdispVal, L"Word", DISPATCH_PROPERTYGET, {CComVariant(i)}, &word))) break;
    std::wstring w = TextOf(word.pdispVal, L"Text");
    if (w.size() >= 4 && std::all_of(w.begin(), w.end(), [](wchar_t c) { return std::iswalpha(c) != 0; })) wanted = w;
  }
  if (wanted.empty()) return Fail("finding a word of the page to search for", 0);
  hr = CallByName(repository, L"CreateSearch", DISPATCH_METHOD, {}, &search);
  if (SUCCEEDED(hr)) hr = CallByName(search.pdispVal, L"Command", DISPATCH_PROPERTYPUT, {CComVariant(wanted.c_str())}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(search.pdispVal, L"BeginSearch", DISPATCH_METHOD, {CComVariant(true)}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(search.pdispVal, L"UpdateSearchStatus", DISPATCH_METHOD, {}, &nothing);
  if (SUCCEEDED(hr)) hr = CallByName(search.pdispVal, L"GetSearchHits", DISPATCH_METHOD, {}, &hits);
  if (SUCCEEDED(hr)) hr = CallByName(hits.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &hit);
  if (SUCCEEDED(hr)) hr = CallByName(hit.pdispVal, L"GetContextHits", DISPATCH_METHOD, {}, &contexts);
  if (SUCCEEDED(hr)) hr = CallByName(contexts.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &context);
  if (SUCCEEDED(hr)) hr = CallByName(hit.pdispVal, L"GetWordsFound", DISPATCH_METHOD, {page}, &words);
  if (SUCCEEDED(hr)) hr = CallByName(words.pdispVal, L"Item", DISPATCH_PROPERTYGET, {CComVariant(1)}, &found);
  if (FAILED(hr)) {
    std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
    return Fail("searching the repository for a word of the page", hr);
  }
  std::printf("  search for \"%ls\": %ls document(s), %ls hit(s); page %ls, line \"%ls\", rectangle "
              "(%ls, %ls)-(%ls, %ls)\n",
              wanted.c_str(), TextOf(search.pdispVal, L"NumObjectsFound").c_str(),
              TextOf(search.pdispVal, L"TotalHits").c_str(), TextOf(context.pdispVal, L"PageNumber").c_str(),
              TextOf(context.pdispVal, L"Outputline").c_str(), TextOf(found.pdispVal, L"Left").c_str(),
              TextOf(found.pdispVal, L"Top").c_str(), TextOf(found.pdispVal, L"Right").c_str(),
              TextOf(found.pdispVal, L"Bottom").c_str());
  CallByName(search.pdispVal, L"Dispose", DISPATCH_METHOD, {}, &nothing);
  return 0;
}

// Step 3: a database folder made with the engine's init, then the offline
// edition's own road through the repository client's objects by name: the
// application lists the folder's repositories (which starts the engine for
// the folder and waits for its port), a connection logs in to the first,
// and the repository's and connection's properties are read back.
int RunLocalEngine(const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  const fs::path db = run / "database", log = run / "engine-init.log";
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
  if (!init || !sent || ExitStatus(init) != 0) return Fail("making the database folder (see engine-init.log)", 0);
  std::printf("\nlocal engine:\n  database folder %s\n", db.c_str());

  int rc = 0;
  {
    CLSID applicationClass{}, connectionClass{};
    CComPtr<IDispatch> application, repositories, connection;
    CComVariant list, first, nothing;
    HRESULT hr = CLSIDFromProgID(L"repoclient.Application", &applicationClass);
    if (SUCCEEDED(hr)) hr = CLSIDFromProgID(L"repoclient.Connection", &connectionClass);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(applicationClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(&application));
    if (FAILED(hr)) return Fail("creating repoclient.Application", hr);
    hr = CallByName(application, L"GetPocketDatabases", DISPATCH_METHOD, {CComVariant(db.wstring().c_str())}, &list);
    if (FAILED(hr) || list.vt != VT_DISPATCH || !list.pdispVal)
      return Fail("listing the folder's repositories", hr);
    repositories = list.pdispVal;
    std::printf("  repositories of the folder: %ls\n", TextOf(repositories, L"Count").c_str());
    hr = CallByName(repositories, L"Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {CComVariant(1)}, &first);
    if (FAILED(hr) || first.vt != VT_DISPATCH || !first.pdispVal) return Fail("taking the first repository", hr);
    IDispatch* repository = first.pdispVal;
    CComPtr<IDispatch> server;
    CComVariant serverValue;
    if (SUCCEEDED(CallByName(repository, L"Server", DISPATCH_PROPERTYGET, {}, &serverValue)) &&
        serverValue.vt == VT_DISPATCH && serverValue.pdispVal)
      std::printf("  engine started by the client, listening on port %ls\n",
                  TextOf(serverValue.pdispVal, L"ListeningPort").c_str());

    hr = CoCreateInstance(connectionClass, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&connection));
    std::wstring widePassword(password.begin(), password.end());
    if (SUCCEEDED(hr))
      hr = CallByName(connection, L"UserName", DISPATCH_PROPERTYPUT, {CComVariant(L"admin")}, &nothing);
    if (SUCCEEDED(hr))
      hr = CallByName(connection, L"Password", DISPATCH_PROPERTYPUT, {CComVariant(widePassword.c_str())}, &nothing);
    std::fill(widePassword.begin(), widePassword.end(), L'\0');
    if (SUCCEEDED(hr))
      hr = CallByName(connection, L"ApplicationName", DISPATCH_PROPERTYPUT, {CComVariant(L"hv-example")}, &nothing);
    if (SUCCEEDED(hr)) hr = CallByName(connection, L"Create", DISPATCH_METHOD, {CComVariant(repository)}, &nothing);
    if (FAILED(hr)) {
      std::fprintf(stderr, "hv-example: %ls\n", LastErrorText().c_str());
      rc = Fail("logging in to the repository", hr);
    } else {
      std::printf("  logged in as %ls: SID %ls, session %ls\n", TextOf(connection, L"UserName").c_str(),
                  TextOf(connection, L"SID").c_str(), TextOf(connection, L"ID").c_str());
      std::printf("  repository %ls: GUID %ls\n", TextOf(repository, L"Name").c_str(),
                  TextOf(repository, L"GUID").c_str());
      rc = StoreScannedPage(repository, run);
      if (rc == 0) rc = ExportSearchablePdf(repository, run);
      if (rc == 0) rc = ExportRedactedPdf(repository, run);
      if (rc == 0) rc = SearchScannedPage(repository);
      hr = CallByName(connection, L"Terminate", DISPATCH_METHOD, {}, &nothing);
      if (FAILED(hr) && rc == 0) rc = Fail("ending the session", hr);
      else std::printf("  session ended\n");
    }
  }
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

constexpr char kUsage[] = "usage: hv-example [output-folder]\n";

// The default output folder: one per user under the temporary directory,
// so that users of one machine do not share (or fail on) each other's.
std::filesystem::path DefaultOutput() {
  const passwd* user = ::getpwuid(::getuid());
  std::string name = user && user->pw_name && *user->pw_name ? user->pw_name : std::to_string(::getuid());
  return std::filesystem::temp_directory_path() / ("hv-example-" + name);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' || i > 1) {
      std::fprintf(stderr, "hv-example: unknown argument \"%s\"\n", argv[i]);
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  fs::path out = MakeRunFolder(argc > 1 ? fs::path(argv[1]) : DefaultOutput());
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

  // ---- 2. a drawn page recognised by the western OCR host ----
  if (int rc = RunOcr(out)) return rc;

  // ---- 3. the local engine: a database folder, a login, the repository ----
  if (int rc = RunLocalEngine(out)) return rc;

  // ---- 4. a page through the imaging library ----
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
