/*
 * Brings the text of a file, given by path or stored with a document, into that document through
 * an extractor chosen by file extension. Both ways in end in ExtractFromFile; ExtractText first
 * copies the stored file into a temporary folder. CreateTextExtractor makes the choice, and the
 * object passes itself along in the ExtractionTarget, with PageImported to report progress and
 * note a stop, which ExtractFromFile raises once the extractor returns. CanExtractText and
 * get_SupportedFormats put their questions to the same families of extractors without extracting
 * anything.
 */
#include "text_extractor.h"

#include <cwctype>

#include "errors.h"
#include "import_values.h"
#include "log.h"
#include "page_pipeline.h"
#include "repoclient.h"
#include "repository.h"
#include "io.h"
#include "settings.h"
#include "text_extractors.h"
#include "winbase.h"

namespace pagemill {

namespace {

const ReportingClass kExtractor{&IID_ITextExtractor, &CLSID_TextExtractor};
constexpr LONG kElectFilePiece = 1048576;
// The part of a stored extension that goes into a temporary file name.
constexpr size_t kMaxExtension = 16;

const wchar_t* const kDefaultExtensions[] = {L"doc", L"ppt", L"xls", L"docx", L"pptx", L"xlsx", L"htm", L"html",
                                             L"xml", L"wpd", L"msg", L"rtf", L"pdf", L"dwf", L"dwg"};

// The comparison is exact and the list is in lower case, so "DOC" is not found.
bool InDefaultList(const std::wstring& extension) {
  for (const wchar_t* e : kDefaultExtensions)
    if (extension == e) return true;
  return false;
}

// Whether text filters are tried before the office applications: not
// inside Excel or PowerPoint themselves, else bit 1 of IFilterFlags.
bool PreferIFilter() {
  // The null module stands for the running program, so this looks at the host process, not at this
  // library. "C:\Apps\EXCEL.EXE" is reduced to "excel.exe" before the comparison.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  size_t slash = name.find_last_of(L"/\\");
  if (slash != std::wstring::npos) name.erase(0, slash + 1);
  for (wchar_t& c : name) c = wchar_t(std::towlower(wint_t(c)));
  if (name == L"excel.exe" || name == L"powerpnt.exe") return false;
  return (FilterFlags() & 2) != 0;
}

// The order decides who gets an extension that several could read: office applications, text
// filters, WordPerfect, mail. With PreferIFilter the office applications are not tried at all. The
// result is null when nobody takes the extension.
ExtractorPtr CreateTextExtractor(const std::wstring& extension, const ExtractionTarget& target) {
  Document_Type_Support support = DOCUMENT_TYPE_NOT_SUPPORTED;
  ExtractorPtr made;
  if (!PreferIFilter()) {
    for (OfficeApp app : {OfficeApp::kWord, OfficeApp::kPowerPoint, OfficeApp::kExcel}) {
      made = CreateOfficeExtractor(app, extension, target, &support);
      // An application that knows the extension but makes no extractor also ends the loop: the
      // other applications are not asked, and the text filters get their turn.
      if (made || support != DOCUMENT_TYPE_NOT_SUPPORTED) break;
    }
    if (made) return made;
  }
  if ((made = CreateFilterExtractor(extension, target, &support))) return made;
  if ((made = CreateWordPerfectExtractor(extension, target, &support))) return made;
  return CreateMailExtractor(extension, target, &support);
}

// A stored extension as it may stand in a file name: its letters and
// digits, at most 16 of them.
std::wstring SafeExtension(const std::wstring& extension) {
  // Stops at the first character that is not plain instead of skipping it: "docx" stays whole,
  // "do-cx" gives "do" and "../x" gives an empty string, for which ExtractText puts "bin".
  std::wstring out;
  for (wchar_t c : extension) {
    bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
    if (!plain || out.size() == kMaxExtension) break;
    out += c;
  }
  return out;
}

// A null object and one that is not a document get the same message, 2101. Any other failure of
// the query is raised as it is, so that it does not pass for a wrong argument.
CComPtr<IHVDocument> DocumentOf(IDispatch* object) {
  CComPtr<IHVDocument> document;
  HRESULT hr = object ? object->QueryInterface(IID_IHVDocument, reinterpret_cast<void**>(&document)) : E_NOINTERFACE;
  if (FAILED(hr) && hr != E_NOINTERFACE) RaiseIfFailed(hr);
  if (!document) RaiseMessageError(2101);
  return document;
}

// Unlike DocumentOf, raises the query's own error when the interface is missing, and E_POINTER for
// a null object.
template <class I>
CComPtr<I> As(IDispatch* object) {
  CComPtr<I> out;
  if (!object) RaiseIfFailed(E_POINTER);
  RaiseIfFailed(object->QueryInterface(hv::InterfaceId<I>::value, reinterpret_cast<void**>(&out)));
  return out;
}

// Copies the electronic file into `path` through its read stream.
void CopyElectronicFile(IHVElectFile* file, const std::wstring& path) {
  CComPtr<IDispatch> streamObject;
  RaiseIfFailed(file->get_ReadStream(&streamObject));
  CComPtr<IHVElectFileReadStream> stream = As<IHVElectFileReadStream>(streamObject);
  // Share mode 0 keeps others from opening the file until the handle is closed. CREATE_ALWAYS
  // empties a file that already has this name.
  HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) RaiseMessageError(kMsgErrorWritingToDisk);
  // Closes the handle on every way out, including a throw from the loop. It also means the copy is
  // closed before ExtractText hands its path to ExtractFromFile.
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{out};
  RaiseIfFailed(stream->Open());
  for (;;) {
    CComVariant data;
    RaiseIfFailed(stream->ReadData(kElectFilePiece, &data));
    std::vector<uint8_t> bytes = ByteArrayOf(data);
    // An empty piece marks the end. If reads are filled, a file of 3000000 bytes comes as 1048576,
    // 1048576 and 902848 bytes, then an empty piece.
    if (bytes.empty()) break;
    DWORD written = 0;
    // A write that succeeds but stores fewer bytes than asked counts as a failure, or the copy
    // would have a gap.
    if (!WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr) || written != bytes.size())
      RaiseMessageError(kMsgErrorWritingToDisk);
  }
  RaiseIfFailed(stream->Close());
}

}  // namespace

HRESULT CTextExtractor::FinalConstruct() { return S_OK; }

// The object's module lock is the COM object's own (held from construction
// to destruction).
void CTextExtractor::FinalRelease() { UninitializeMapi(); }

// The returned string belongs to the caller, who frees it with SysFreeString.
HRESULT CTextExtractor::get_LogFile(BSTR* pVal) {
  if (!pVal) return E_INVALIDARG;
  std::wstring file = PagemillLog::Get().File();
  *pVal = SysAllocStringLen(file.data(), UINT(file.size()));
  return S_OK;
}
HRESULT CTextExtractor::put_LogFile(BSTR newVal) { return PagemillLog::Get().SetFile(TextOfBstr(newVal)); }
HRESULT CTextExtractor::get_LogLevel(Log_Level* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = Log_Level(PagemillLog::Get().Level());
  return S_OK;
}
HRESULT CTextExtractor::put_LogLevel(Log_Level newVal) {
  PagemillLog::Get().SetLevel(uint32_t(newVal));
  return S_OK;
}

HRESULT CTextExtractor::get_TextLinesPerPage(LONG* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = linesPerPage_;
  return S_OK;
}
// Zero is accepted; a negative value is refused and the old one stays. The setting takes effect
// when ExtractFromFile next builds its target.
HRESULT CTextExtractor::put_TextLinesPerPage(LONG newVal) {
  if (newVal < 0) return E_INVALIDARG;
  linesPerPage_ = newVal;
  return S_OK;
}

// `*cancel` is set on a stop but not cleared otherwise, so the caller has to start it at false.
// cancelled_ keeps the stop for ExtractFromFile, which sees it after the extractor has returned.
void CTextExtractor::PageImported(int32_t page, int32_t total, bool* cancel) {
  bool stop = false;
  FireProgressEvent(this, page, total, &stop);
  if (stop) {
    *cancel = true;
    cancelled_ = true;
  }
}

void CTextExtractor::ExtractFromFile(const std::wstring& given, IDispatch* documentObject, LONG pageIndex,
                                     LONG pageAction) {
  CComPtr<IHVDocument> document = DocumentOf(documentObject);
  std::wstring fileName = given;
  // Long paths are swapped for their short form. GetShortPathNameW answers 0 on failure and the
  // needed size when 261 characters are too few; the given name then stays in use.
  if (fileName.size() > 250) {
    wchar_t shortName[261] = {};
    DWORD n = GetShortPathNameW(fileName.c_str(), shortName, 261);
    if (n > 0 && n < 261) fileName = shortName;
  }
  // Mode 4 asks for read permission, so a missing or unreadable file is reported before any
  // extractor is made.
  if (_waccess(fileName.c_str(), 4) != 0) RaiseMessageError(6721);
  std::wstring extension = ExtensionOf(fileName);
  ExtractionTarget target{document, this, pageIndex, pageAction, linesPerPage_};
  ExtractorPtr extractor = CreateTextExtractor(extension, target);
  if (!extractor) RaiseMessageError(2100);
  // The object can be used for several extractions, so a stop from an earlier one must not carry
  // over.
  cancelled_ = false;
  try {
    extractor->Extract(fileName);
  } catch (const _com_error& e) {
    // A filter that fails on a mail item leaves it to the mail extractor.
    Document_Type_Support support;
    // Only E_FAIL leads to this second try; other errors, and extensions the mail extractor does
    // not take, go on to the caller unchanged. The second extraction runs inside the handler, so
    // its own failure is not caught here again.
    ExtractorPtr mail = e.Error() == E_FAIL ? CreateMailExtractor(extension, target, &support) : nullptr;
    if (!mail) throw;
    extractor = std::move(mail);
    extractor->Extract(fileName);
  }
  // The pages written before a stop stay; the caller learns of the stop.
  if (cancelled_) RaiseMessageError(6010);
}

HRESULT CTextExtractor::ExtractTextFromFile(BSTR FileName, IDispatch* Document, LONG PageIndex,
                                            Import_Page_Action PageAction) {
  return RunReported(kExtractor, [&]() -> HRESULT {
    ExtractFromFile(TextOfBstr(FileName), Document, PageIndex, LONG(PageAction));
    return S_OK;
  });
}

HRESULT CTextExtractor::ExtractText(IDispatch* Document, LONG PageIndex, Import_Page_Action PageAction) {
  return RunReported(kExtractor, [&]() -> HRESULT {
    std::wstring cache = GetCacheDirectory();
    // Without a folder for its copy the file is not written anywhere else.
    if (cache.empty()) RaiseMessageError(6722);
    // Checked before the temporary folder is made, so that a wrong object leaves nothing on disk.
    // ExtractFromFile repeats the check because it is also called with a path alone.
    CComPtr<IHVDocument> document = DocumentOf(Document);
    LONG id = 0;
    RaiseIfFailed(document->get_ID(&id));
    CComPtr<IDispatch> fileObject;
    RaiseIfFailed(document->get_ElectFile(&fileObject));
    CComPtr<IHVElectFile> file = As<IHVElectFile>(fileObject);
    CComBSTR storedExtension;
    RaiseIfFailed(file->get_Extension(&storedExtension));
    // The copy goes into a folder of its own (mode 0700) under a name made
    // here: the stored extension is outside input.
    PrivateTempFolder folder(cache);
    std::wstring extension = SafeExtension(TextOfBstr(storedExtension));
    // ExtractFromFile picks the extractor by the extension of this path, so the stored extension
    // has to survive in the name. For document 42 with "docx" the name is built from
    // "HVTextExtract_42" and "docx".
    std::wstring path = folder.File((L"HVTextExtract_" + std::to_wstring(id)).c_str(),
                                    extension.empty() ? L"bin" : extension.c_str());
    try {
      CopyElectronicFile(file, path);
      ExtractFromFile(path, Document, PageIndex, LONG(PageAction));
    } catch (...) {
      DeleteFileW(path.c_str());
      throw;
    }
    DeleteFileW(path.c_str());
    return S_OK;
  });
}

// Asks in the order CreateTextExtractor tries. An empty extension is answered as not supported
// without asking anyone.
HRESULT CTextExtractor::CanExtractText(BSTR Extension, Document_Type_Support* IsSupported) {
  if (!IsSupported) return E_INVALIDARG;
  return RunReported(kExtractor, [&]() -> HRESULT {
    std::wstring extension = TextOfBstr(Extension);
    Document_Type_Support answer = DOCUMENT_TYPE_NOT_SUPPORTED;
    if (!extension.empty()) {
      if (!PreferIFilter()) {
        answer = OfficeSupport(OfficeApp::kWord, extension);
        if (answer == DOCUMENT_TYPE_NOT_SUPPORTED) answer = OfficeSupport(OfficeApp::kPowerPoint, extension);
        if (answer == DOCUMENT_TYPE_NOT_SUPPORTED) answer = OfficeSupport(OfficeApp::kExcel, extension);
      }
      // The filter's answer replaces an office answer that is less than full support. If "docx"
      // has no application and no filter, the answer falls back to not supported, and the default
      // list below turns it into supported without an application, provided WordPerfect and mail
      // decline too.
      if (answer != DOCUMENT_TYPE_SUPPORTED) answer = FilterSupport(extension);
      if (answer == DOCUMENT_TYPE_NOT_SUPPORTED) answer = WordPerfectSupport(extension);
      if (answer == DOCUMENT_TYPE_NOT_SUPPORTED) answer = MailSupport(extension);
      if (answer == DOCUMENT_TYPE_NOT_SUPPORTED && InDefaultList(extension)) answer = DOCUMENT_TYPE_SUPPORTED_NO_APP;
    }
    *IsSupported = answer;
    return S_OK;
  });
}

HRESULT CTextExtractor::get_SupportedFormats(VARIANT_BOOL CheckForApplication, VARIANT* SupportedFormatArray) {
  if (!SupportedFormatArray) return E_INVALIDARG;
  return RunReported(kExtractor, [&]() -> HRESULT {
    bool check = CheckForApplication != VARIANT_FALSE;
    ExtensionSet set;
    for (OfficeApp app : {OfficeApp::kWord, OfficeApp::kPowerPoint, OfficeApp::kExcel}) AddOfficeFormats(app, check, &set);
    AddWordPerfectFormats(check, &set);
    AddMailFormats(check, &set);
    AddFilterFormats(&set);
    // The default list holds extensions whose application may be absent, so it is added only when
    // the caller does not ask for that check.
    if (!check)
      for (const wchar_t* e : kDefaultExtensions) set.insert(e);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(set.size()));
    if (!array) RaiseMessageError(kMsgOutOfMemory);
    LONG i = 0;
    for (const std::wstring& e : set) {
      CComVariant item(e.c_str());
      // SafeArrayPutElement stores a copy, so `item` can free its own string at the end of each
      // round. Until the array is handed over below, it has to be destroyed here on failure.
      HRESULT hr = SafeArrayPutElement(array, &i, &item);
      if (FAILED(hr)) {
        SafeArrayDestroy(array);
        RaiseIfFailed(hr);
      }
      ++i;
    }
    // The caller's VARIANT must be initialised, since its old content is released here. This waits
    // until the array is complete, so an earlier failure leaves it untouched; afterwards the array
    // belongs to the caller.
    VariantClear(SupportedFormatArray);
    SupportedFormatArray->vt = VT_ARRAY | VT_VARIANT;
    SupportedFormatArray->parray = array;
    return S_OK;
  });
}

}  // namespace pagemill
