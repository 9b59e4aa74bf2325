// The extractors that read a file through the application that made it:
// Word page by page, PowerPoint slide by slide, Excel sheet by sheet, and
// WordPerfect, which saves the document as a text file that is read in.
// The applications are found by ProgID (and their current version under
// "<ProgID>\CurVer") and driven late-bound through IDispatch.
#include <cmath>
#include <cwctype>
#include <string>
#include <vector>

#include "automation.h"
#include "ole2.h"
#include "errors.h"
#include "repository.h"
#include "text_extractors.h"
#include "winbase.h"
#include "winreg.h"

namespace pagemill {

// ---- the base ---------------------------------------------------------------

ITextExtractionType::ITextExtractionType(IHVDocument* document, IPageImportedCallback* callback, LONG pageIndex,
                                         LONG pageAction, LONG linesPerPage)
    : document_(document), callback_(callback) {
  // A null document raises E_POINTER out of the constructor, so no extractor comes to exist
  // without one.
  if (!document) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> pagesObject;
  HRESULT hr = document->get_Pages(&pagesObject);
  CComQIPtr<IHVDocumentPages> pages;
  if (SUCCEEDED(hr) && pagesObject) hr = pagesObject->QueryInterface(IID_IHVDocumentPages, reinterpret_cast<void**>(&pages));
  // E_NOINTERFACE from either call is tolerated: `pages` stays null and the writer is built on
  // that null pointer. Other failures raise before writer_ exists.
  if (FAILED(hr) && hr != E_NOINTERFACE) RaiseIfFailed(hr);
  writer_ = std::make_unique<PageTextWriter>(pages, pageIndex, pageAction, linesPerPage);
}

ITextExtractionType::~ITextExtractionType() = default;

// Hands the callback the address of cancel_, which is how a cancel request comes back; the page
// loops below test that flag between pages. Without a callback nothing is reported.
void ITextExtractionType::Report(LONG page, LONG total) {
  if (callback_) callback_->PageImported(page, total, &cancel_);
}

// Fixes how many steps make up the whole job and how many pass between two reports. The counts of
// steps already done are left as they are, so call it before the first step.
void ITextExtractionType::SetProgressTotal(LONG total, LONG interval) {
  progressTotal_ = total;
  reportInterval_ = interval;
}

void ITextExtractionType::ReportProgress() {
  // Progress goes out in thousandths: 250 steps of 3000 give 83. A total of 0 gives -1, which
  // avoids the division by zero.
  LONG done = progressTotal_ == 0 ? -1 : LONG(std::lround(double(progressDone_) * 1000.0 / double(progressTotal_)));
  Report(done, 1000);
  sinceReport_ = 0;
}

void ITextExtractionType::StepProgress() {
  ++progressDone_;
  // With an interval of 1000 the thousandth step reports, and ReportProgress sets the count back
  // to 0.
  if (++sinceReport_ >= reportInterval_) ReportProgress();
}

bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b) {
  size_t n = std::char_traits<wchar_t>::length(b);
  // The lengths must agree before the loop indexes both strings with the same i. Case is folded
  // one wchar_t at a time by towlower, which follows the C locale.
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
  return true;
}

std::wstring ExtensionOf(const std::wstring& fileName) {
  size_t slash = fileName.find_last_of(L"/\\");
  size_t dot = fileName.rfind(L'.');
  // A dot before the last slash belongs to a folder name: "C:\a.b\file" has no extension,
  // "x.tar.gz" gives "gz", and the dot itself is left out.
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring();
  return fileName.substr(dot + 1);
}

namespace {

// ---- finding and starting the applications ----------------------------------

struct OfficeInfo {
  const wchar_t* progId;
  const wchar_t* oldExtension;
  const wchar_t* newExtension;
  // The interface StartApplication asks the new object for. It is held as an IDispatch pointer
  // afterwards, so it has to derive from IDispatch.
  IID applicationIid;
};

// Info indexes this table with the value of OfficeApp and makes no range check, so the rows must
// stay in the order of that enum.
const OfficeInfo kOffice[] = {
    {L"Word.Application", L"doc", L"docx",
     {0x00020970, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}},
    {L"PowerPoint.Application", L"ppt", L"pptx",
     {0x91493442, 0x5A91, 0x11CF, {0x87, 0x00, 0x00, 0xAA, 0x00, 0x60, 0x26, 0x3B}}},
    {L"Excel.Application", L"xls", L"xlsx",
     {0x000208D5, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}},
};
const OfficeInfo& Info(OfficeApp app) { return kOffice[int(app)]; }

constexpr const wchar_t* kPerfectScript = L"WordPerfect.PerfectScript";
const IID kPerfectScriptIid = {0xC0E20006, 0x0004, 0x1000, {0x00, 0x01, 0xC0, 0xE1, 0xC0, 0xE1, 0xC0, 0xE1}};

// Applications open the files they are given with their macros forced off
// (msoAutomationSecurityForceDisable): the files come from outside.
constexpr LONG kMacrosForcedOff = 3;

// Looks the ProgID up without starting anything: true means that the class is registered, not that
// the application will run.
bool GivesClassId(const std::wstring& progId) {
  CLSID clsid;
  return !progId.empty() && SUCCEEDED(CLSIDFromProgID(progId.c_str(), &clsid));
}

// The default value of "<progId>\CurVer", empty when missing.
std::wstring CurrentVersion(const wchar_t* progId) {
  std::wstring name = std::wstring(progId) + L"\\CurVer";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::wstring();
  wchar_t value[256] = {};
  // One wchar_t is held back and the buffer starts zeroed, so the text ends in a null even when
  // the registry value was stored without one. A longer value makes the query fail and counts as
  // missing.
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  LSTATUS rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
  return value;
}

// The decimal number after the last dot (the whole text without a dot).
int VersionNumber(const std::wstring& version) {
  // "Word.Application.16" gives 16; a tail that does not begin with a digit gives 0.
  size_t dot = version.rfind(L'.');
  std::wstring tail = dot == std::wstring::npos ? version : version.substr(dot + 1);
  int n = 0;
  for (wchar_t c : tail) {
    // Stopping once n passes 100000 keeps the next step from overflowing: the largest result is
    // 100000 * 10 + 9.
    if (c < L'0' || c > L'9' || n > 100000) break;
    n = n * 10 + int(c - L'0');
  }
  return n;
}

bool NewFormatAvailable(const wchar_t* progId) {
  std::wstring version = CurrentVersion(progId);
  // The versioned ProgID must resolve too, so a CurVer entry whose class is no longer registered
  // does not count. "PowerPoint.Application.11" fails on the number alone.
  return !version.empty() && VersionNumber(version) >= 12 && GivesClassId(version);
}

CComPtr<IDispatch> StartApplication(const wchar_t* progId, const IID& iid) {
  CLSID clsid;
  RaiseIfFailed(CLSIDFromProgID(progId, &clsid));
  CComPtr<IUnknown> unknown;
  RaiseIfFailed(CoCreateInstance(clsid, nullptr, 0x17, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  // OleRun brings the object into its running state before the application's own interface is
  // requested. A failure at any of these steps raises, and the smart pointers release what was
  // obtained.
  RaiseIfFailed(OleRun(unknown));
  CComPtr<IDispatch> application;
  RaiseIfFailed(unknown->QueryInterface(iid, reinterpret_cast<void**>(&application)));
  return application;
}

// Closes what an extraction opened when it leaves by an exception; each
// clean-up call's own failure is dropped.
template <class F>
class CleanUp {
 public:
  explicit CleanUp(F f) : f_(std::move(f)) {}
  // The destructor may run while another exception is unwinding the stack, where letting a second
  // one out would end the process.
  ~CleanUp() {
    if (armed_) try {
        f_();
      } catch (...) {
      }
  }
  // Called just before the normal closing calls, so they are not repeated by the destructor and a
  // failure in them can reach the caller.
  void Disarm() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// ---- Word ---------------------------------------------------------------------

class WordTextExtractor final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  void Extract(const std::wstring& path) override {
    CComPtr<IDispatch> word = StartApplication(Info(OfficeApp::kWord).progId, Info(OfficeApp::kWord).applicationIid);
    CComPtr<IDispatch> document;
    // Usable from the moment Word runs: `document` is captured by reference and is still null
    // until Open succeeds, in which case Quit is the one call made.
    auto close = [&] {
      if (document) Call(document, L"Close", kMethod, {CComVariant(0L), Missing(), Missing()});
      Call(word, L"Quit", kMethod, {Missing(), Missing(), Missing()});
    };
    CleanUp guard(close);
    // Has to come before Open, because the setting governs files opened after it.
    PutProperty(word, L"AutomationSecurity", CComVariant(kMacrosForcedOff));
    CComPtr<IDispatch> documents = CallObject(word, L"Documents", kGet, {});
    // Late-bound arguments go by position, so the ones not given are filled with Missing(): 3 + 9
    // = 12 in total. The `true` in third place opens the document read-only.
    std::vector<CComVariant> open = {CComVariant(path.c_str()), Missing(), CComVariant(true)};
    for (int i = 0; i < 9; ++i) open.push_back(Missing());
    document = CallObject(documents, L"Open", kMethod, open);
    if (ToLong(Call(document, L"ProtectionType", kGet, {})) != -1) Call(document, L"Unprotect", kMethod, {Missing()});
    CComPtr<IDispatch> content = CallObject(document, L"Content", kGet, {});
    LONG pages = ToLong(Call(content, L"ComputeStatistics", kMethod, {CComVariant(2L)}));
    Report(0, pages);
    // Three ranges move along together. A page is looked up once, as `next`, then serves as
    // `current` and at last as `previous`; on the final page `next` stays null and the loop ends.
    CComPtr<IDispatch> current = PageRange(document, 1);
    CComPtr<IDispatch> previous;
    for (LONG p = 1; p <= pages && !cancel_; ++p) {
      CComPtr<IDispatch> next;
      if (p < pages) {
        next = PageRange(document, p + 1);
        // When page p + 1 yields the same range as page p, p is stored empty and the text is left
        // to the later page. With ranges 0-50, 50-90 and 50-90, page 2 is empty and page 3 gets
        // 50-90, so the text is not stored twice.
        if (Position(next, L"Start") == Position(current, L"Start") &&
            Position(next, L"End") == Position(current, L"End")) {
          writer_->AddEmptyPage();
          previous = current;
          current = next;
          continue;
        }
      }
      std::wstring text = TextOf(current);
      if (text.empty()) {
        LONG previousEnd = p == 1 || !previous ? 0 : Position(previous, L"End");
        LONG start = Position(current, L"Start");
        // A collapsed range that does not start where the previous page ended has skipped some
        // text. With the previous end at 120 and the current range at 150-150, Start moves back to
        // 120 and 120-150 is read. Before page 1 the previous end counts as 0.
        if (start == Position(current, L"End") && start != previousEnd) {
          PutProperty(current, L"Start", CComVariant(previousEnd));
          text = TextOf(current);
        }
      }
      writer_->AddText(text.c_str());
      writer_->EndPage();
      Report(p, pages);
      previous = current;
      current = next;
    }
    writer_->EndPage();
    guard.Disarm();
    close();
  }

 private:
  // Works in two steps: the first GoTo finds the start of the page, counted from 1, and the second
  // applies Word's predefined "\page" bookmark to get the range of the whole page around it.
  static CComPtr<IDispatch> PageRange(IDispatch* document, LONG page) {
    CComPtr<IDispatch> at =
        CallObject(document, L"GoTo", kMethod, {CComVariant(1L), CComVariant(1L), CComVariant(page), Missing()});
    return CallObject(at, L"GoTo", kMethod, {CComVariant(-1L), Missing(), Missing(), CComVariant(L"\\page")});
  }
  static LONG Position(IDispatch* range, const wchar_t* which) { return ToLong(Call(range, which, kGet, {})); }
  static std::wstring TextOf(IDispatch* range) { return StringOf(Call(range, L"Text", kGet, {})); }
};

// ---- PowerPoint -------------------------------------------------------------

class PowerPointTextExtractor final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  void Extract(const std::wstring& path) override {
    const OfficeInfo& info = Info(OfficeApp::kPowerPoint);
    CComPtr<IDispatch> powerpoint = StartApplication(info.progId, info.applicationIid);
    PutProperty(powerpoint, L"AutomationSecurity", CComVariant(kMacrosForcedOff));
    CComPtr<IDispatch> presentations = CallObject(powerpoint, L"Presentations", kGet, {});
    CComPtr<IDispatch> presentation = CallObject(
        presentations, L"Open", kMethod, {CComVariant(path.c_str()), CComVariant(-1L), CComVariant(0L), CComVariant(0L)});
    // Armed after Open, since before that there is no presentation to close. PowerPoint itself is
    // not told to quit, unlike Word and Excel: it runs as a single instance, which may be showing
    // presentations opened by others.
    CleanUp guard([&] { Call(presentation, L"Close", kMethod, {}); });
    CComPtr<IDispatch> slides = CallObject(presentation, L"Slides", kGet, {});
    LONG n = ToLong(Call(slides, L"Count", kGet, {}));
    Report(0, n);
    // Automation collections count from 1. A cancel takes effect between slides, so a slide that
    // was begun is written whole.
    for (LONG i = 1; i <= n && !cancel_; ++i) {
      CComPtr<IDispatch> slide = CallObject(slides, L"Item", kMethod, {CComVariant(i)});
      CComPtr<IDispatch> shapes = CallObject(slide, L"Shapes", kGet, {});
      LONG count = ToLong(Call(shapes, L"Count", kGet, {}));
      for (LONG j = 1; j <= count; ++j) {
        CComPtr<IDispatch> shape = CallObject(shapes, L"Item", kMethod, {CComVariant(j)});
        // A shape without a text frame, such as a picture, is passed over before its TextFrame is
        // asked for.
        if (ToLong(Call(shape, L"HasTextFrame", kGet, {})) == 0) continue;
        CComPtr<IDispatch> frame = CallObject(shape, L"TextFrame", kGet, {});
        CComPtr<IDispatch> range = CallObject(frame, L"TextRange", kGet, {});
        std::wstring text = StringOf(Call(range, L"Text", kGet, {}));
        writer_->AddText(text.c_str());
        // Ends the text of the shape, so that the words of two neighbouring shapes do not run
        // together.
        writer_->AddWideChar(L'\n');
      }
      writer_->EndPage();
      Report(i, n);
    }
    writer_->EndPage();
    guard.Disarm();
    Call(presentation, L"Close", kMethod, {});
  }
};

// ---- Excel ----------------------------------------------------------------------

enum : DISPID { kValue = 0x06, kCells = 0xEE, kColumns = 0xF1, kItem = 0xAA, kCount = 0x76 };

class ExcelTextExtractor final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  // Goes over the sheets twice: first to add up the used cells for the progress total, then to
  // write the text, with one page for a sheet.
  void Extract(const std::wstring& path) override {
    const OfficeInfo& info = Info(OfficeApp::kExcel);
    CComPtr<IDispatch> excel = StartApplication(info.progId, info.applicationIid);
    CComPtr<IDispatch> workbook;
    // The `false` given to Close discards changes, so no question about saving arises. As with
    // Word, a workbook that was not opened is passed over and Excel still quits.
    auto close = [&] {
      if (workbook) Call(workbook, L"Close", kMethod, {CComVariant(false), Missing(), Missing()}, 0);
      Call(excel, L"Quit", kMethod, {});
    };
    CleanUp guard(close);
    PutProperty(excel, L"AutomationSecurity", CComVariant(kMacrosForcedOff));
    CComPtr<IDispatch> workbooks = CallObject(excel, L"Workbooks", kGet, {});
    // Again by position: 3 + 10 = 13 arguments, with read-only in third place.
    std::vector<CComVariant> open = {CComVariant(path.c_str()), Missing(), CComVariant(true)};
    for (int i = 0; i < 10; ++i) open.push_back(Missing());
    workbook = CallObject(workbooks, L"Open", kMethod, open, 0);
    CComPtr<IDispatch> sheets = CallObject(workbook, L"Worksheets", kGet, {});
    LONG n = ToLong(Call(sheets, L"Count", kGet, {}));
    LONG cells = 0;
    for (LONG i = 1; i <= n; ++i) {
      CComPtr<IDispatch> used = CallObject(Sheet(sheets, i), L"UsedRange", kGet, {});
      cells += ToLong(CallId(used, kCount, kGet, {}));
    }
    // Sheets of 2000 and 500 used cells make a total of 2500; if the first one takes 2000 steps,
    // the report after it says 800 of 1000.
    SetProgressTotal(cells, 1000);
    ReportProgress();
    for (LONG i = 1; i <= n && !cancel_; ++i) {
      AddSheetText(Sheet(sheets, i));
      writer_->EndPage();
      // Brings the figure up to date for the steps since the last full thousand. A callback may
      // also cancel in the middle of a sheet, but the loop looks at the flag here, between sheets.
      ReportProgress();
    }
    writer_->EndPage();
    guard.Disarm();
    close();
  }

 private:
  static CComPtr<IDispatch> Sheet(IDispatch* sheets, LONG i) {
    CComVariant index;
    index.vt = VT_INT;
    index.intVal = i;
    return ObjectOf(CallId(sheets, kItem, kGet | kMethod, {index}));
  }

  // Fetches one column's values in a single call instead of asking cell by cell, which would cost
  // a call across processes for each. The text therefore runs down the first column, then down the
  // second.
  void AddSheetText(IDispatch* sheet) {
    CComPtr<IDispatch> used = CallObject(sheet, L"UsedRange", kGet, {});
    CComPtr<IDispatch> columns = ObjectOf(CallId(used, kColumns, kGet, {}));
    LONG count = ToLong(CallId(columns, kCount, kGet, {}));
    for (LONG c = 1; c <= count; ++c) {
      CComVariant index;
      index.vt = VT_INT;
      index.intVal = c;
      CComPtr<IDispatch> column = ObjectOf(CallId(columns, kItem, kGet | kMethod, {index}));
      CComPtr<IDispatch> cells = ObjectOf(CallId(column, kCells, kGet, {}));
      // A column of several cells answers with a two-dimensional array, a column of one cell with
      // the bare value; hence the two branches.
      CComVariant value = CallId(cells, kValue, kGet, {});
      if (value.vt & VT_ARRAY) {
        AddArray(value.parray);
      } else if (value.vt == VT_BSTR) {
        AddCellText(value);
        StepProgress();
      }
    }
  }

  void AddArray(SAFEARRAY* array) {
    // SafeArrayGetElement copies an element into a VARIANT below, so an array with elements of
    // another size must not get that far. Such an array adds no text and no progress steps.
    if (!array || SafeArrayGetDim(array) != 2 || SafeArrayGetElemsize(array) != sizeof(VARIANT)) return;
    // The starting bounds describe an empty array. The real ones are read because Excel's arrays
    // start at 1, not 0.
    LONG rowLow = 0, rowHigh = -1, columnLow = 0, columnHigh = -1;
    SafeArrayGetLBound(array, 1, &rowLow);
    SafeArrayGetUBound(array, 1, &rowHigh);
    SafeArrayGetLBound(array, 2, &columnLow);
    SafeArrayGetUBound(array, 2, &columnHigh);
    for (LONG c = columnLow; c <= columnHigh; ++c)
      for (LONG r = rowLow; r <= rowHigh; ++r) {
        LONG at[2] = {r, c};
        CComVariant cell;
        if (SUCCEEDED(SafeArrayGetElement(array, at, &cell))) AddCellText(cell);
        // Counts blank cells as well: the total from UsedRange includes them, and progress would
        // otherwise stop short of it.
        StepProgress();
      }
  }

  void AddCellText(const VARIANT& value) {
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return;
    CComVariant text;
    if (value.vt == VT_BSTR) text = value;
    else if (FAILED(VariantChangeType(&text, &value, VARIANT_ALPHABOOL, VT_BSTR))) return;
    // COM treats a null BSTR as an empty string, so both forms are tested; blank text gets no line
    // of its own.
    if (!text.bstrVal || !*text.bstrVal) return;
    writer_->AddText(text.bstrVal);
    writer_->AddWideChar(L'\n');
  }
};

// ---- WordPerfect ------------------------------------------------------------------

class WordPerfectTextExtractor final : public ITextExtractionType {
 public:
  using ITextExtractionType::ITextExtractionType;

  // A PerfectScript object that cannot be started, and a document that
  // cannot be saved as text, are failures of the extraction: the caller
  // learns that the file gave no text.
  void Extract(const std::wstring& path) override {
    CComPtr<IDispatch> script = StartApplication(kPerfectScript, kPerfectScriptIid);
    wchar_t folder[MAX_PATH] = {};
    wchar_t name[MAX_PATH] = {};
    // With 0 as its number, GetTempFileNameW picks a unique name and creates the empty file at
    // once, which keeps the name reserved.
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"hvo", 0, name))
      RaiseIfFailed(HRESULT_FROM_WIN32(GetLastError()));
    std::wstring textFile = name;
    // This guard is not disarmed: the temporary file goes on success as well as on failure, once
    // ReadTextFile is done with it.
    CleanUp remove([&] { DeleteFileW(textFile.c_str()); });
    HRESULT opened = E_FAIL;
    // The formats are tried in this order and the first that opens the document wins. TryCallId
    // hands back its result instead of raising, so a failed try leads to the next one; if none
    // works, the last failure is raised.
    for (LONG format : {4L, 6L, 3L, 2L, 1L}) {
      opened = TryCallId(script, 0x828C, kMethod, {CComVariant(path.c_str()), CComVariant(format)});
      if (SUCCEEDED(opened)) break;
    }
    RaiseIfFailed(opened);
    CallId(script, 0x814E, kMethod, {CComVariant(textFile.c_str()), CComVariant(160L), CComVariant(1L)});
    CallId(script, 0x8205, kMethod, {CComVariant(0L)});
    // Progress comes from the writer here, which is given the callback directly; Report and
    // cancel_ play no part.
    writer_->ReadTextFile(textFile, callback_);
  }
};

}  // namespace

// ---- support checks, creation, formats ------------------------------------------------

Document_Type_Support OfficeSupport(OfficeApp app, const std::wstring& extension) {
  // Expects the extension without its dot, as ExtensionOf returns it. With a CurVer of 11 and both
  // classes registered, "doc" is supported while "DOCX" is answered as supported without an
  // application.
  const OfficeInfo& info = Info(app);
  if (EqualsIgnoringCase(extension, info.oldExtension))
    return GivesClassId(info.progId) ? DOCUMENT_TYPE_SUPPORTED : DOCUMENT_TYPE_SUPPORTED_NO_APP;
  if (EqualsIgnoringCase(extension, info.newExtension))
    return NewFormatAvailable(info.progId) ? DOCUMENT_TYPE_SUPPORTED : DOCUMENT_TYPE_SUPPORTED_NO_APP;
  return DOCUMENT_TYPE_NOT_SUPPORTED;
}

ExtractorPtr CreateOfficeExtractor(OfficeApp app, const std::wstring& extension, const ExtractionTarget& t,
                                   Document_Type_Support* support) {
  *support = OfficeSupport(app, extension);
  // A null result is not an error: *support has been set by now and tells an unknown extension
  // from a missing application.
  if (*support != DOCUMENT_TYPE_SUPPORTED) return nullptr;
  switch (app) {
    case OfficeApp::kWord:
      return std::make_unique<WordTextExtractor>(t.document, t.callback, t.pageIndex, t.pageAction, t.linesPerPage);
    case OfficeApp::kPowerPoint:
      return std::make_unique<PowerPointTextExtractor>(t.document, t.callback, t.pageIndex, t.pageAction,
                                                       t.linesPerPage);
    case OfficeApp::kExcel:
      return std::make_unique<ExcelTextExtractor>(t.document, t.callback, t.pageIndex, t.pageAction, t.linesPerPage);
  }
  return nullptr;
}

void AddOfficeFormats(OfficeApp app, bool checkForApplication, ExtensionSet* out) {
  const OfficeInfo& info = Info(app);
  // Without the check both extensions are offered, whatever is installed. With it, the old format
  // needs a registered application and the new one a recent enough version as well.
  if (!checkForApplication) {
    out->insert(info.oldExtension);
    out->insert(info.newExtension);
    return;
  }
  if (!GivesClassId(info.progId)) return;
  out->insert(info.oldExtension);
  if (NewFormatAvailable(info.progId)) out->insert(info.newExtension);
}

Document_Type_Support WordPerfectSupport(const std::wstring& extension) {
  // One extension and no version test, unlike the Office formats.
  if (!EqualsIgnoringCase(extension, L"wpd")) return DOCUMENT_TYPE_NOT_SUPPORTED;
  return GivesClassId(kPerfectScript) ? DOCUMENT_TYPE_SUPPORTED : DOCUMENT_TYPE_SUPPORTED_NO_APP;
}

ExtractorPtr CreateWordPerfectExtractor(const std::wstring& extension, const ExtractionTarget& t,
                                        Document_Type_Support* support) {
  *support = WordPerfectSupport(extension);
  // Follows the same contract as CreateOfficeExtractor: on a null result the reason is in
  // *support.
  if (*support != DOCUMENT_TYPE_SUPPORTED) return nullptr;
  return std::make_unique<WordPerfectTextExtractor>(t.document, t.callback, t.pageIndex, t.pageAction,
                                                    t.linesPerPage);
}

void AddWordPerfectFormats(bool checkForApplication, ExtensionSet* out) {
  if (!checkForApplication || GivesClassId(kPerfectScript)) out->insert(L"wpd");
}

}  // namespace pagemill
