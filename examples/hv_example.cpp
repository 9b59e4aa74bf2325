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
//    printed.  In the repository it makes a folder and a document, stores
//    the page the OCR host read as the document's first page image and the
//    host's text and word locations as the page's text and word locations,
//    and reads them back; the document processor exports the document as
//    a searchable PDF, whose text layer pdftotext reads back.
// 4. Makes a bilevel 300-dpi letter-width page, writes it as a Group 4 TIFF,
//    converts it to PNG, and writes an image-only PDF from it; reads each
//    file's description back.
// Exit status 0 when every step worked.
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

// Step 3, in the repository: a folder and a document made in it; the OCR
// step's scanned page stored as the document's first page image, its text
// and word locations as the page's text and word locations; all read back
// through a fresh page object and compared with what was stored.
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
  CComVariant nothing, noVolume(static_cast<IDispatch*>(nullptr));
  CComPtr<IDispatch> root, folder, document, pages, page, image, writer, text, textWriter, locations;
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
  if (SUCCEEDED(hr)) hr = get(document, L"Pages", {}, pages);
  if (SUCCEEDED(hr)) hr = get(pages, L"CreateNewPage", {CComVariant(1)}, page);
  if (SUCCEEDED(hr)) hr = get(page, L"Image", {}, image);
  if (SUCCEEDED(hr)) hr = get(image, L"WriteStream", {}, writer);
  if (SUCCEEDED(hr)) hr = CallByName(writer, L"Import", DISPATCH_METHOD, {CComVariant(scan.wstring().c_str())}, &nothing);
  if (FAILED(hr)) return Fail("storing the scanned page as the page image", hr);
  if (SUCCEEDED(hr)) hr = get(page, L"Text", {}, text);
  if (SUCCEEDED(hr)) hr = get(text, L"WriteStream", {}, textWriter);
  if (SUCCEEDED(hr))
    hr = CallByName(textWriter, L"Import", DISPATCH_METHOD, {CComVariant(textFile.wstring().c_str())}, &nothing);
  if (FAILED(hr)) return Fail("storing the page text", hr);
  // Each 8-byte box of the OCR host (left, top, width, height, 16 bits
  // each) becomes one rectangle of the page's word locations.
  if (SUCCEEDED(hr)) hr = get(page, L"WordLocations", {}, locations);
  auto u16 = [&](size_t at) { return static_cast<long>(static_cast<unsigned char>(boxes[at]) |
                                                       static_cast<unsigned char>(boxes[at + 1]) << 8); };
  for (size_t at = 0; SUCCEEDED(hr) && at + 8 <= boxes.size(); at += 8) {
    CComPtr<IDispatch> rectangle;
    hr = make(L"repoclient.Rectangle", rectangle);
    long left = u16(at), top = u16(at + 2);
    const std::pair<const wchar_t*, long> sides[] = {
        {L"Left", left}, {L"Top", top}, {L"Right", left + u16(at + 4)}, {L"Bottom", top + u16(at + 6)}};
    for (const auto& [side, value] : sides)
      if (SUCCEEDED(hr)) hr = CallByName(rectangle, side, DISPATCH_PROPERTYPUT, {CComVariant(value)}, &nothing);
    if (SUCCEEDED(hr)) hr = CallByName(locations, L"AppendLocation", DISPATCH_METHOD, {CComVariant(rectangle)}, &nothing);
  }
  if (SUCCEEDED(hr)) hr = CallByName(locations, L"Update", DISPATCH_METHOD, {}, &nothing);
  if (FAILED(hr)) return Fail("storing the word locations", hr);
  std::printf("  stored \\Scans\\Scanned page: page image %s, page text, %zu word locations\n",
              scan.filename().c_str(), boxes.size() / 8);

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
  if (Bytes(back) != Bytes(scan)) return Fail("comparing the page image read back", 0);
  hr = get(storedImage, L"GetThumbnail", {}, thumbnail);
  if (FAILED(hr)) return Fail("reading the page's thumbnail", hr);
  std::printf("  page image read back byte for byte: %ls x %ls pixels at %ls dpi, thumbnail %ls x %ls\n",
              TextOf(storedImage, L"Width").c_str(), TextOf(storedImage, L"Height").c_str(),
              TextOf(storedImage, L"XDotsPerInch").c_str(), TextOf(thumbnail, L"XSize").c_str(),
              TextOf(thumbnail, L"YSize").c_str());
  hr = get(storedPage, L"Text", {}, storedText);
  if (FAILED(hr)) return Fail("reading the page text back", hr);
  std::string utf16 = Bytes(textFile);
  if (utf16.size() >= 2 && utf16[0] == '\xFF' && utf16[1] == '\xFE') utf16.erase(0, 2);
  if (TextOf(storedText, L"Text") != hv::FromUtf16Le(utf16.data(), utf16.size()))
    return Fail("comparing the page text read back", 0);
  hr = get(storedPage, L"WordLocations", {}, storedLocations);
  if (FAILED(hr)) return Fail("reading the word locations back", hr);
  if (TextOf(storedLocations, L"Count") != std::to_wstring(boxes.size() / 8))
    return Fail("comparing the word locations read back", 0);
  std::printf("  page text read back: %ls words; word locations read back: %ls\n",
              TextOf(storedText, L"WordCount").c_str(), TextOf(storedLocations, L"Count").c_str());
  return 0;
}

// After the page is stored: the document processor (libpagemill.so,
// registered in the private registry) exports the document as a searchable
// PDF through pagemill.DocumentExporter by name, and pdftotext reads the
// PDF's text layer back: every word of the page text must be there.
int ExportSearchablePdf(IDispatch* repository, const std::filesystem::path& run) {
  namespace fs = std::filesystem;
  HMODULE pagemill = LoadLibraryW(fs::path(HV_PAGEMILL_MODULE).wstring().c_str());
  auto regsvr = pagemill ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(pagemill, "DllRegisterServer")) : nullptr;
  HRESULT hr = regsvr ? regsvr() : E_FAIL;
  if (FAILED(hr)) return Fail("registering libpagemill.so", hr);
  CLSID clsid{};
  CComPtr<IDispatch> exporter;
  CComVariant document, nothing, text, words;
  hr = CLSIDFromProgID(L"pagemill.DocumentExporter", &clsid);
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
  int out = -1;
  pid_t tool = Start({"/usr/bin/pdftotext", pdf.string(), "-"}, -1, &out, run / "pdftotext.log");
  if (!tool) return Fail("starting pdftotext", errno);
  std::string layer;
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) layer.append(buf, size_t(n));
  ::close(out);
  if (ExitStatus(tool) != 0) return Fail("pdftotext (see pdftotext.log)", 0);
  size_t found = 0;
  for (const std::string& w : expected) found += layer.find(w) != std::string::npos;
  std::printf("  exported as a searchable PDF: %s, %ju bytes; pdftotext finds %zu of the page's %zu words\n",
              pdf.filename().c_str(), static_cast<uintmax_t>(fs::file_size(pdf)), found, expected.size());
  if (expected.empty() || found != expected.size()) return Fail("finding the page's words in the PDF", 0);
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
