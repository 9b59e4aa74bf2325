// The converter filter (libofficefilters.so): a text filter (IFilter) for
// the file types that a command-line converter of the machine turns into
// text.  Registration adds, for each type whose converter is installed,
// the type's persistent handler and the filter registered for it, and the
// converter's command under the filter's class key ("Converters", a value
// per dotted extension: the program and its arguments separated by blanks,
// %1 standing for the file).  Loading a file runs its converter (no shell;
// killed at the time-out) and the text is handed out a line a chunk.
#include <cwctype>
#include <string>
#include <vector>

#include "atlbase.h"
#include "atlcom.h"
#include "officedocs/converter_text.h"
#include "officedocs/file_kind.h"
#include "officedocs/filter.h"
#include "officedocs/registry_values.h"
#include "officedocs/run_tool.h"
#include "hvutf8.h"
#include "winbase.h"

namespace officedocs {
namespace {

// {5d7e8a41-6f0c-4b8e-9a53-2c41e7f0b9d1}
constexpr CLSID CLSID_ConverterFilter = hv::GuidLiteral("5d7e8a41-6f0c-4b8e-9a53-2c41e7f0b9d1");
// The same id as CLSID_ConverterFilter in the braced form used in registry keys; the two must
// change together.
constexpr const wchar_t* kFilterClsid = L"{5d7e8a41-6f0c-4b8e-9a53-2c41e7f0b9d1}";
// The persistent handler every converted type names.
constexpr const wchar_t* kHandlerClsid = L"{b4a1f3c2-8e5d-4f7a-a6c9-1d2e3f405162}";
// The interface id of IFilter in braces. Under the handler's PersistentAddinsRegistered key it
// names the filter that serves this interface.
constexpr const wchar_t* kFilterAddin = L"{89BCB740-6119-101A-BCB7-00DD010655AF}";
constexpr std::chrono::milliseconds kDefaultTimeout{60000};

// Registration stores just one of the two commands, so Load never falls back by itself. A null
// fallback means there is no second choice.
struct Converter {
  const wchar_t* extensions;  // dotted, blank-separated
  const wchar_t* command;     // the first one installed is registered
  const wchar_t* fallback;
};

// Commands are split at blanks with no quoting, so no argument may contain one and %1 must stand
// as a word of its own. Each must write its text to standard output, which is all that Load
// gathers.
const Converter kConverters[] = {
    {L".pdf", L"pdftotext -q -enc UTF-8 -eol unix %1 -", nullptr},
    {L".doc", L"antiword -w 0 -m UTF-8.txt %1", L"catdoc -d utf-8 -w %1"},
    {L".docx", L"docx2txt %1 -", nullptr},
    {L".rtf", L"unrtf --text --nopict %1", nullptr},
    {L".htm .html", L"html2text -utf8 -nobs %1", nullptr},
    {L".odt .ods .odp", L"soffice --cat %1", nullptr},
};

// Runs of blanks give no empty words. Serves both the commands and the extension lists.
std::vector<std::wstring> Words(const std::wstring& text) {
  std::vector<std::wstring> words;
  std::wstring word;
  for (wchar_t c : text) {
    if (c == L' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    char bytes[4];
    size_t n = hv::EncodeUtf8(uint32_t(c), bytes);
    out.append(bytes, n);
  }
  return out;
}

// Only the program, the first word, is looked up; its arguments are not checked.
bool Installed(const wchar_t* command) {
  std::vector<std::wstring> words = Words(command);
  return !words.empty() && !FindProgram(Narrow(words[0])).empty();
}

// unrtf starts its text with comment lines ("### ..."), a blank line and
// a line of dashes.
std::string DropCommentHeader(const std::string& text) {
  // "### a\n\n---\nHi\n" becomes "Hi\n". Blank lines at the start go even when no comment line
  // came before them.
  size_t at = 0;
  auto lineEnd = [&] {
    size_t end = text.find('\n', at);
    return end == std::string::npos ? text.size() : end + 1;
  };
  while (at < text.size() && text.compare(at, 3, "###") == 0) at = lineEnd();
  while (at < text.size() && text[at] == '\n') ++at;
  size_t end = lineEnd();
  // Drops the line only if it is dashes right up to its line feed, so a first line of text that
  // merely begins with a dash is kept.
  if (end > at + 1 && text.find_first_not_of('-', at) == end - 1 && text[end - 1] == '\n') at = end;
  return text.substr(at);
}

std::wstring ExtensionOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"/\\");
  size_t dot = path.rfind(L'.');
  // A dot before the last slash belongs to a folder: "/a.b/file" has no extension.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring();
  std::wstring e = path.substr(dot);
  for (wchar_t& c : e) c = wchar_t(std::towlower(wint_t(c)));
  return e;
}

// Hands out the text of one converted file. Load fills chunks_, GetChunk steps through them with
// next_, and GetText reads the one at current_ from offset_. Before a successful Load there are no
// chunks, and GetChunk reports the end at once.
class CConverterFilter : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CConverterFilter, &CLSID_ConverterFilter>,
                         public IFilter,
                         public IPersistFile {
 public:
  DECLARE_NO_REGISTRY()

  BEGIN_COM_MAP(CConverterFilter)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
  END_COM_MAP()

  // IPersistFile: runs the file's converter.
  HRESULT GetClassID(CLSID* out) override {
    if (!out) return E_POINTER;
    *out = CLSID_ConverterFilter;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  // Runs the whole conversion before returning, so the reading methods work from memory. chunks_
  // is replaced only once the converter has succeeded; a failed Load leaves the earlier text in
  // place.
  HRESULT Load(LPCOLESTR fileName, DWORD) override {
    if (!fileName) return E_POINTER;
    std::wstring path = fileName;
    std::wstring command;
    // The command comes from the registry, where DllRegisterServer put it under the lower-case
    // extension. A type that was not registered fails here.
    if (!ReadString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFilterClsid + L"\\Converters", ExtensionOf(path).c_str(),
                    &command))
      return E_FAIL;
    std::string native;
    DWORD error = 0;
    if (!hv::NativePath(path.c_str(), &native, &error)) return HRESULT_FROM_WIN32(error);
    // A converter would read a file of another kind as plain text.
    if (!HoldsKindOfExtension(native)) return E_FAIL;
    std::vector<std::string> argv;
    // The path replaces a whole word after the split, so a file name with blanks remains one
    // argument.
    for (const std::wstring& w : Words(command)) argv.push_back(w == L"%1" ? native : Narrow(w));
    if (argv.empty()) return E_FAIL;
    // Has to live until RunTool returns, because LibreOffice keeps its profile in it. The
    // destructor removes it on every way out.
    ScratchFolder scratch;
    if (argv[0] == "soffice") {
      std::vector<std::string> rest(argv.begin() + 1, argv.end());
      // The stored word "soffice" is replaced by the full headless command line with the private
      // profile; only its arguments are carried over.
      argv = LibreOfficeCommand(scratch.path(), rest);
      if (argv.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::string output;
    HRESULT hr = ToolHresult(RunTool(argv, ConversionTimeout(kDefaultTimeout), &output));
    if (FAILED(hr)) return hr;
    if (argv[0].find("unrtf") != std::string::npos) output = DropCommentHeader(output);
    chunks_ = ChunksOf(DecodeUtf8(output));
    next_ = 0;
    offset_ = 0;
    return S_OK;
  }
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

  // IFilter.
  SCODE Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* flags) override {
    if (flags) *flags = 0;
    // Back to the first chunk, so the text can be read again without running the converter a
    // second time.
    next_ = 0;
    offset_ = 0;
    return S_OK;
  }
  SCODE GetChunk(STAT_CHUNK* stat) override {
    if (!stat) return E_POINTER;
    if (next_ >= chunks_.size()) return FILTER_E_END_OF_CHUNKS;
    *stat = STAT_CHUNK{};
    // Ids count from 1, so the chunk at index 0 has id 1.
    stat->idChunk = ULONG(next_ + 1);
    stat->breakType = chunks_[next_].breakType;
    stat->flags = CHUNK_TEXT;
    stat->idChunkSource = stat->idChunk;
    // GetText now serves the chunk just described, from its beginning. Text left unread in the
    // previous chunk is skipped.
    current_ = next_++;
    offset_ = 0;
    return S_OK;
  }
  SCODE GetText(ULONG* count, WCHAR* buffer) override {
    if (!count || !buffer) return E_POINTER;
    // Also covers a call before the first GetChunk: current_ is then the largest size_t, beyond
    // any chunk.
    if (current_ >= chunks_.size()) return FILTER_E_NO_MORE_TEXT;
    const std::wstring& text = chunks_[current_].text;
    if (offset_ >= text.size()) {
      *count = 0;
      return FILTER_E_NO_MORE_TEXT;
    }
    // A chunk longer than the buffer takes several calls: 10 characters with room for 4 come as 4,
    // 4 and 2, and the next call answers FILTER_E_NO_MORE_TEXT. No NUL is appended, so the caller
    // must go by the count.
    size_t n = std::min<size_t>(*count, text.size() - offset_);
    text.copy(buffer, n, offset_);
    offset_ += n;
    *count = ULONG(n);
    return S_OK;
  }
  SCODE GetValue(PROPVARIANT** value) override {
    if (value) *value = nullptr;
    return FILTER_E_NO_VALUES;
  }
  SCODE BindRegion(FILTERREGION, REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::vector<TextChunk> chunks_;
  size_t next_ = 0;
  size_t current_ = size_t(-1);
  size_t offset_ = 0;
};

class CFilterModule : public CAtlDllModuleT<CFilterModule> {};
CFilterModule _AtlModule;

}  // namespace
}  // namespace officedocs

using officedocs::CConverterFilter;
// Enters the class in ATL's object map, through which DllGetClassObject finds it.
OBJECT_ENTRY_AUTO(officedocs::CLSID_ConverterFilter, CConverterFilter)

STDAPI DllCanUnloadNow() { return officedocs::_AtlModule.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return officedocs::_AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// Registers the filter, and the types whose converter is installed.
STDAPI DllRegisterServer() {
  using namespace officedocs;
  // Found from an address inside this library, so the path registered is wherever the library was
  // loaded from.
  std::wstring module = OwnModulePath(reinterpret_cast<const void*>(&DllRegisterServer));
  std::wstring filterKey = std::wstring(L"CLSID\\") + kFilterClsid;
  // The first write that fails stops the chain, and ok then keeps the loop below from writing any
  // type.
  bool ok = WriteString(HKEY_CLASSES_ROOT, filterKey, nullptr, L"Converter text filter") &&
            WriteString(HKEY_CLASSES_ROOT, filterKey + L"\\InprocServer32", nullptr, module) &&
            WriteString(HKEY_CLASSES_ROOT, filterKey + L"\\InprocServer32", L"ThreadingModel", L"Both") &&
            WriteString(HKEY_CLASSES_ROOT,
                        std::wstring(L"CLSID\\") + kHandlerClsid + L"\\PersistentAddinsRegistered\\" + kFilterAddin,
                        nullptr, kFilterClsid);
  for (const Converter& c : kConverters) {
    // The first choice wins when both are installed; .doc gets catdoc only where antiword is
    // missing. A type with neither is left as it was.
    const wchar_t* command = Installed(c.command) ? c.command : c.fallback && Installed(c.fallback) ? c.fallback : nullptr;
    if (!command) continue;
    for (const std::wstring& extension : Words(c.extensions)) {
      // The extension names the shared handler, the handler names this filter, and the filter's
      // Converters key holds the command. A lookup needs all three links.
      ok = ok && WriteString(HKEY_CLASSES_ROOT, extension + L"\\PersistentHandler", nullptr, kHandlerClsid) &&
           WriteString(HKEY_CLASSES_ROOT, filterKey + L"\\Converters", extension.c_str(), command);
    }
  }
  return ok ? S_OK : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer() {
  using namespace officedocs;
  // Goes through every type in the table rather than the installed converters, since one may have
  // been removed after registration.
  for (const Converter& c : kConverters)
    for (const std::wstring& extension : Words(c.extensions)) {
      std::wstring handler;
      // Removes the handler only where it is still this library's, so a type another filter has
      // taken over keeps its own.
      if (ReadString(HKEY_CLASSES_ROOT, extension + L"\\PersistentHandler", nullptr, &handler) && handler == kHandlerClsid)
        RemoveTree(HKEY_CLASSES_ROOT, extension + L"\\PersistentHandler");
    }
  RemoveTree(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kHandlerClsid);
  // Takes the InprocServer32 and Converters subkeys with it, and so the stored commands.
  RemoveTree(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFilterClsid);
  return S_OK;
}
