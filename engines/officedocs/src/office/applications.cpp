/*
 * Answers the automation calls of clients that drive Word, PowerPoint, Excel or PerfectScript,
 * using documents loaded into memory in one go. Each automation class lists its names and ids in
 * Members and serves those ids in Member. A call goes from application to file collection, whose
 * Open loads the file with the shared ProfileFolder, and then down through small objects made on
 * request. These share the loaded model by shared_ptr or copy their part of it, so they stay
 * usable after Close or Quit. PerfectScript keeps only a path and converts on FileSave, so
 * FileOpen must come first.
 */
#include "applications.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "documents.h"
#include "officedocs/registry_values.h"
#include "officedocs/run_tool.h"
#include <unistd.h>

#include "winbase.h"
#include "winerror.h"

namespace officedocs {

// One folder serves every load in the process. The static is made on the first call, and C++
// guarantees that this happens once even if threads race for it.
const std::string& ProfileFolder() {
  static ScratchFolder folder;
  return folder.path();
}

namespace {

// With "TraceFile" set under HKLM "SOFTWARE\Halvorn\Officedocs", each
// opened file is noted there with the AutomationSecurity it was opened
// under (tests look at it).
void TraceOpen(const wchar_t* application, const std::wstring& path, LONG automationSecurity) {
  std::wstring file;
  // A missing or empty setting, or a path that cannot be converted, ends the trace silently, so
  // the Open goes on regardless. Callers trace before they load, so a file that then fails to load
  // is noted too.
  if (!ReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Officedocs", L"TraceFile", &file) || file.empty()) return;
  std::string native;
  DWORD error = 0;
  if (!hv::NativePath(file.c_str(), &native, &error)) return;
  std::ofstream out(native, std::ios::app);
  std::wstring line = std::wstring(application) + L" AutomationSecurity=" + std::to_wstring(automationSecurity) +
                      L" " + path + L"\n";
  out << std::string(line.begin(), line.end());
}

// Members tables and Member handlers meet only through these ids, so a value must be unique among
// the members of one object. One id may serve several classes: kIdCount and kIdItem are used by
// slides, worksheets and ranges alike.
enum : DISPID {
  kIdValue = 0x06,
  kIdCount = 0x76,
  kIdItem = 0xAA,
  kIdCells = 0xEE,
  kIdColumns = 0xF1,
  kIdQuit = 0x451,
  kIdAutomationSecurity = 0x5A0,
  kIdOpen = 0x100,
  kIdClose = 0x101,
  kIdText = 0x102,
  kIdStart = 0x103,
  kIdEnd = 0x104,
  kIdGoTo = 0x105,
  kIdContent = 0x106,
  kIdComputeStatistics = 0x107,
  kIdProtectionType = 0x108,
  kIdUnprotect = 0x109,
  kIdDocuments = 0x10A,
  kIdPresentations = 0x10B,
  kIdSlides = 0x10C,
  kIdShapes = 0x10D,
  kIdHasTextFrame = 0x10E,
  kIdTextFrame = 0x10F,
  kIdTextRange = 0x110,
  kIdWorkbooks = 0x111,
  kIdWorksheets = 0x112,
  kIdUsedRange = 0x113,
  kIdName = 0x114,
};

// Serves both reading and writing: a put takes the last argument as the new value, any other kind
// returns the current one. A value that cannot be read as a LONG is refused and leaves *field as
// it was.
HRESULT AutomationSecurity(LONG* field, WORD kind, const Args& args, VARIANT* out) {
  if (IsPut(kind)) {
    LONG v = 0;
    if (!args.Long(args.size() - 1, &v)) return DISP_E_TYPEMISMATCH;
    *field = v;
    return S_OK;
  }
  return ReturnLong(*field, out);
}

// ---- Word -----------------------------------------------------------------------

struct WordText {
  std::wstring all;
  std::vector<LONG> pageStarts;  // start of each page in `all`
  LONG PageOf(LONG at) const {
    // Counts the starts at or before `at`. With starts 0 and 100, position 99 gives page 1 and
    // position 100 gives page 2.
    auto it = std::upper_bound(pageStarts.begin(), pageStarts.end(), at);
    return LONG(it - pageStarts.begin());  // 1-based; 0 before the first
  }
  // The end is exclusive: the start of the next page, or the end of the text for the last one. As
  // `page` is 1-based, it is also the index of the next page: with starts 0 and 100, PageEnd(1) is
  // 100.
  LONG PageEnd(LONG page) const {
    return page < LONG(pageStarts.size()) ? pageStarts[size_t(page)] : LONG(all.size());
  }
};

// A half-open span [start_, end_) of the shared text. Changes keep 0 <= start_ <= end_ <= the
// text's length, which substr relies on: a start past the end of the text would throw.
class WordRange : public AutomationObject<WordRange> {
 public:
  WordRange(std::shared_ptr<WordText> text, LONG start, LONG end) : text_(std::move(text)), start_(start), end_(end) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Text", kIdText},   {L"Start", kIdStart},
                                              {L"End", kIdEnd},     {L"GoTo", kIdGoTo},
                                              {L"ComputeStatistics", kIdComputeStatistics}};
    return m;
  }
  HRESULT Member(DISPID id, WORD kind, const Args& args, VARIANT* out) {
    switch (id) {
      case kIdText:
        return ReturnString(text_->all.substr(size_t(start_), size_t(end_ - start_)), out);
      case kIdStart:
      case kIdEnd: {
        LONG& field = id == kIdStart ? start_ : end_;
        if (!IsPut(kind)) return ReturnLong(field, out);
        LONG v = 0;
        if (!args.Long(args.size() - 1, &v)) return DISP_E_TYPEMISMATCH;
        // Out-of-range values are clamped rather than refused. If the two ends then cross, the
        // other one moves along: in a 100-character text with range 10 to 20, Start = 50 makes it
        // 50 to 50 and End = 5 makes it 5 to 5.
        field = std::clamp<LONG>(v, 0, LONG(text_->all.size()));
        if (end_ < start_) (id == kIdStart ? end_ : start_) = field;
        return S_OK;
      }
      case kIdComputeStatistics: {
        LONG what = 0;
        if (!args.Long(0, &what)) return DISP_E_PARAMNOTOPTIONAL;
        // Only statistic 2, the page count, is served. It covers the whole text whatever the range
        // spans, and a document without pages still reports 1.
        if (what != 2) return E_INVALIDARG;
        return ReturnLong(std::max<LONG>(1, LONG(text_->pageStarts.size())), out);
      }
      case kIdGoTo:
        return GoTo(*text_, text_, start_, args, out);
    }
    return DISP_E_MEMBERNOTFOUND;
  }
  // What 1 (page) with Which 1 (absolute) and Count n: the start of page n;
  // What -1 (bookmark) with Name "\page": the page that holds `at`.
  static HRESULT GoTo(const WordText& text, const std::shared_ptr<WordText>& shared, LONG at, const Args& args,
                      VARIANT* out) {
    LONG what = 0, which = 1, count = 1;
    // Arguments may be left out, so the results of these reads are not checked; the values set
    // above are meant as the defaults.
    args.Long(0, &what);
    args.Long(1, &which);
    args.Long(2, &count);
    std::wstring name;
    args.String(3, &name);
    if (what == 1 && which == 1) {
      LONG pages = LONG(text.pageStarts.size());
      // A Count outside the document lands on the nearest page: with three pages, 9 gives page 3
      // and 0 gives page 1. The result is a new, empty range at that page's start; the range that
      // was asked does not move.
      LONG page = std::clamp<LONG>(count, 1, std::max<LONG>(pages, 1));
      LONG start = pages ? text.pageStarts[size_t(page - 1)] : 0;
      return ReturnObject(new WordRange(shared, start, start), out);
    }
    if (what == -1 && name == L"\\page") {
      // With starts 0, 100 and 180, position 120 is on page 2 and the range is 100 to 180. PageOf
      // gives 0 when there are no pages; raising it to 1 makes the range run from 0 to the text's
      // end.
      LONG page = std::max<LONG>(text.PageOf(at), 1);
      LONG start = text.pageStarts.empty() ? 0 : text.pageStarts[size_t(page - 1)];
      return ReturnObject(new WordRange(shared, start, text.PageEnd(page)), out);
    }
    return E_INVALIDARG;
  }

 private:
  std::shared_ptr<WordText> text_;
  LONG start_, end_;
};

class WordDocument : public AutomationObject<WordDocument> {
 public:
  explicit WordDocument(std::shared_ptr<WordText> text) : text_(std::move(text)) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"ProtectionType", kIdProtectionType}, {L"Unprotect", kIdUnprotect},
                                              {L"Content", kIdContent},               {L"GoTo", kIdGoTo},
                                              {L"Close", kIdClose}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    switch (id) {
      case kIdProtectionType:
        // In Word, -1 stands for a document without protection, so a client that tests it has no
        // need to call Unprotect.
        return ReturnLong(-1, out);
      // Both succeed without touching the text, so ranges already handed out stay valid.
      case kIdUnprotect:
      case kIdClose:
        return S_OK;
      case kIdContent:
        return ReturnObject(new WordRange(text_, 0, LONG(text_->all.size())), out);
      case kIdGoTo:
        // A document has no position of its own, so the "\page" bookmark is looked up from offset
        // 0.
        return WordRange::GoTo(*text_, text_, 0, args, out);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<WordText> text_;
};

class WordDocuments : public AutomationObject<WordDocuments> {
 public:
  explicit WordDocuments(LONG security) : security_(security) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Open", kIdOpen}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    if (id != kIdOpen) return DISP_E_MEMBERNOTFOUND;
    std::wstring path;
    if (!args.String(0, &path)) return DISP_E_PARAMNOTOPTIONAL;
    TraceOpen(L"Word", path, security_);
    TextDocument doc;
    HRESULT hr = LoadTextDocument(ProfileFolder(), path, &doc);
    if (FAILED(hr)) return hr;
    auto text = std::make_shared<WordText>();
    for (const std::wstring& page : doc.pages) {
      // The start is noted before the page is added, and pages are joined without a separator.
      // Pages of 5 and 3 characters give starts 0 and 5 and a text of 8.
      text->pageStarts.push_back(LONG(text->all.size()));
      text->all += page;
    }
    return ReturnObject(new WordDocument(text), out);
  }

 private:
  LONG security_;
};

// ---- PowerPoint ---------------------------------------------------------------------

using SharedPresentation = std::shared_ptr<Presentation>;

// Plays both TextFrame and TextRange: a shape hands it out as the frame, and asking it for
// TextRange gives another object with the same text, so TextFrame.TextRange.Text resolves.
class TextRangeObject : public AutomationObject<TextRangeObject> {
 public:
  explicit TextRangeObject(std::wstring text) : text_(std::move(text)) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Text", kIdText}, {L"TextRange", kIdTextRange}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args&, VARIANT* out) {
    if (id == kIdText) return ReturnString(text_, out);
    if (id == kIdTextRange) return ReturnObject(new TextRangeObject(text_), out);
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::wstring text_;
};

class ShapeObject : public AutomationObject<ShapeObject> {
 public:
  explicit ShapeObject(Shape shape) : shape_(std::move(shape)) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"HasTextFrame", kIdHasTextFrame}, {L"TextFrame", kIdTextFrame}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args&, VARIANT* out) {
    // Office's true is -1 here, not 1. A client has to look at this first, as TextFrame fails with
    // E_FAIL on a shape that has none.
    if (id == kIdHasTextFrame) return ReturnLong(shape_.hasTextFrame ? -1 : 0, out);
    if (id == kIdTextFrame) {
      if (!shape_.hasTextFrame) return E_FAIL;
      return ReturnObject(new TextRangeObject(shape_.text), out);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  Shape shape_;
};

// Slides of a presentation, or the shapes of one slide.
class ItemsObject : public AutomationObject<ItemsObject> {
 public:
  ItemsObject(SharedPresentation p, LONG slide) : p_(std::move(p)), slide_(slide) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Count", kIdCount}, {L"Item", kIdItem}, {L"Shapes", kIdShapes}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    // slide_ is 0 for the slide collection, else the 1-based number of the slide whose shapes are
    // listed. A number other than 0 comes from a SlideObject, which Item makes only after its
    // range check, so the index into slides is valid.
    LONG n = slide_ == 0 ? LONG(p_->slides.size()) : LONG(p_->slides[size_t(slide_ - 1)].size());
    if (id == kIdCount) return ReturnLong(n, out);
    if (id == kIdItem) {
      LONG i = 0;
      if (!args.Long(0, &i)) return DISP_E_PARAMNOTOPTIONAL;
      if (i < 1 || i > n) return DISP_E_BADINDEX;
      // Slides and shapes lead into each other: Item(3) gives the SlideObject for slide 3, whose
      // Shapes makes an ItemsObject with slide_ 3, which reads slides[2]. SlideObject can be used
      // above its declaration because member bodies are compiled once the class is complete.
      if (slide_ == 0) return ReturnObject(new SlideObject(p_, i), out);
      return ReturnObject(new ShapeObject(p_->slides[size_t(slide_ - 1)][size_t(i - 1)]), out);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  class SlideObject : public AutomationObject<SlideObject> {
   public:
    SlideObject(SharedPresentation p, LONG slide) : p_(std::move(p)), slide_(slide) {}
    static const std::vector<MemberName>& Members() {
      static const std::vector<MemberName> m = {{L"Shapes", kIdShapes}};
      return m;
    }
    HRESULT Member(DISPID id, WORD, const Args&, VARIANT* out) {
      if (id != kIdShapes) return DISP_E_MEMBERNOTFOUND;
      return ReturnObject(new ItemsObject(p_, slide_), out);
    }

   private:
    SharedPresentation p_;
    LONG slide_;
  };
  SharedPresentation p_;
  LONG slide_;
};

// ---- Excel ---------------------------------------------------------------------------

using SharedWorkbook = std::shared_ptr<Workbook>;

// A block of one sheet's cells; as a column collection (Columns), Count
// and Item are its columns.
class RangeObject : public AutomationObject<RangeObject> {
 public:
  RangeObject(SharedWorkbook b, size_t sheet, LONG r0, LONG c0, LONG r1, LONG c1, bool columns)
      : b_(std::move(b)), sheet_(sheet), r0_(r0), c0_(c0), r1_(r1), c1_(c1), columns_(columns) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Value", kIdValue}, {L"Cells", kIdCells}, {L"Columns", kIdColumns},
                                              {L"Item", kIdItem},   {L"Count", kIdCount}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    // The corners are 1-based sheet positions and both belong to the block, hence the + 1: B2:D3
    // runs over rows 2 to 3 and columns 2 to 4, so it has 2 rows and 3 columns.
    LONG rows = r1_ - r0_ + 1, cols = c1_ - c0_ + 1;
    switch (id) {
      case kIdCount:
        return ReturnLong(columns_ ? cols : rows * cols, out);
      case kIdCells:
        // The block stays the same and only the flag changes, so Cells on a column collection
        // counts single cells again.
        return ReturnObject(new RangeObject(b_, sheet_, r0_, c0_, r1_, c1_, false), out);
      case kIdColumns:
        return ReturnObject(new RangeObject(b_, sheet_, r0_, c0_, r1_, c1_, true), out);
      case kIdItem: {
        LONG i = 0;
        if (!args.Long(0, &i)) return DISP_E_PARAMNOTOPTIONAL;
        if (columns_) {
          if (i < 1 || i > cols) return DISP_E_BADINDEX;
          // A column comes back as an ordinary range, so its own Count and Item work on cells.
          return ReturnObject(new RangeObject(b_, sheet_, r0_, c0_ + i - 1, r1_, c0_ + i - 1, false), out);
        }
        if (i < 1 || i > rows * cols) return DISP_E_BADINDEX;
        // Cells are numbered along the rows. In B2:D3, item 5 lies (5 - 1) / 3 = 1 row down and (5
        // - 1) % 3 = 1 column across, which is C3.
        LONG r = r0_ + (i - 1) / cols, c = c0_ + (i - 1) % cols;
        return ReturnObject(new RangeObject(b_, sheet_, r, c, r, c, false), out);
      }
      case kIdValue:
        return Value(out);
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  void CellValue(LONG r, LONG c, VARIANT* v) const {
    const Sheet& s = b_->sheets[sheet_];
    auto it = s.cells.find({r, c});
    // VariantInit overwrites without releasing, so v must own nothing on entry. A cell missing
    // from the map leaves it VT_EMPTY, as an empty cell reads in Excel.
    VariantInit(v);
    if (it == s.cells.end()) return;
    const Cell& cell = it->second;
    if (cell.kind == Cell::kNumber) {
      v->vt = VT_R8;
      v->dblVal = cell.number;
    } else if (cell.kind == Cell::kBoolean) {
      v->vt = VT_BOOL;
      // VARIANT_TRUE is -1, so the bool cannot be stored as it stands.
      v->boolVal = cell.boolean ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v->vt = VT_BSTR;
      // Copied by length, so embedded zeros survive. The VARIANT owns the copy, and VariantClear
      // frees it.
      v->bstrVal = SysAllocStringLen(cell.text.data(), UINT(cell.text.size()));
    }
  }
  HRESULT Value(VARIANT* out) const {
    LONG rows = r1_ - r0_ + 1, cols = c1_ - c0_ + 1;
    VariantClear(out);
    // One cell gives a plain value, a larger block a two-dimensional array of VARIANTs, as in
    // Excel; callers must handle both.
    if (rows == 1 && cols == 1) {
      CellValue(r0_, c0_, out);
      return S_OK;
    }
    // Rows come first, and both lower bounds are 1, so the block's top left cell is element (1, 1)
    // wherever the block lies on the sheet.
    SAFEARRAYBOUND bounds[2] = {{ULONG(rows), 1}, {ULONG(cols), 1}};
    SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
    if (!a) return E_OUTOFMEMORY;
    for (LONG r = 0; r < rows; ++r)
      for (LONG c = 0; c < cols; ++c) {
        LONG at[2] = {r + 1, c + 1};
        VARIANT v;
        CellValue(r0_ + r, c0_ + c, &v);
        SafeArrayPutElement(a, at, &v);
        // SafeArrayPutElement stores a copy, so the string in v must be released on each turn or
        // it leaks.
        VariantClear(&v);
      }
    // Set only once the array exists, so out stays empty when it cannot be created. From here the
    // array belongs to whoever holds out.
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = a;
    return S_OK;
  }

  SharedWorkbook b_;
  size_t sheet_;
  LONG r0_, c0_, r1_, c1_;
  bool columns_;
};

class WorksheetObject : public AutomationObject<WorksheetObject> {
 public:
  WorksheetObject(SharedWorkbook b, size_t sheet) : b_(std::move(b)), sheet_(sheet) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"UsedRange", kIdUsedRange}, {L"Name", kIdName}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args&, VARIANT* out) {
    const Sheet& s = b_->sheets[sheet_];
    if (id == kIdName) return ReturnString(s.name, out);
    if (id != kIdUsedRange) return DISP_E_MEMBERNOTFOUND;
    // The block from the first to the last cell that holds a value (A1 alone
    // on an empty sheet).
    LONG r0 = 1, c0 = 1, r1 = 1, c1 = 1;
    bool first = true;
    for (const auto& [at, cell] : s.cells) {
      // The first cell replaces the A1 defaults. Without this, A1 would always stretch the block
      // up and left: cells in B3:D5 alone would give A1:D5.
      if (first) {
        r0 = r1 = at.first;
        c0 = c1 = at.second;
        first = false;
      }
      r0 = std::min(r0, at.first);
      r1 = std::max(r1, at.first);
      c0 = std::min(c0, at.second);
      c1 = std::max(c1, at.second);
    }
    return ReturnObject(new RangeObject(b_, sheet_, r0, c0, r1, c1, false), out);
  }

 private:
  SharedWorkbook b_;
  size_t sheet_;
};

class WorksheetsObject : public AutomationObject<WorksheetsObject> {
 public:
  explicit WorksheetsObject(SharedWorkbook b) : b_(std::move(b)) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Count", kIdCount}, {L"Item", kIdItem}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    if (id == kIdCount) return ReturnLong(LONG(b_->sheets.size()), out);
    if (id != kIdItem) return DISP_E_MEMBERNOTFOUND;
    LONG i = 0;
    if (!args.Long(0, &i)) return DISP_E_PARAMNOTOPTIONAL;
    if (i < 1 || i > LONG(b_->sheets.size())) return DISP_E_BADINDEX;
    // Item counts from 1 and the sheets vector from 0; the check above makes the index valid for
    // as long as the workbook is shared.
    return ReturnObject(new WorksheetObject(b_, size_t(i - 1)), out);
  }

 private:
  SharedWorkbook b_;
};

// ---- opened files ------------------------------------------------------------------

// A presentation or workbook: its one collection and Close; and the
// collection of such files, whose Open reads one with LibreOffice.
template <class Traits>
class OpenedFile : public AutomationObject<OpenedFile<Traits>> {
 public:
  explicit OpenedFile(std::shared_ptr<typename Traits::Model> m) : m_(std::move(m)) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{Traits::kCollection, Traits::kCollectionId}, {L"Close", kIdClose}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args&, VARIANT* out) {
    if (id == Traits::kCollectionId) return ReturnObject(Traits::Collection(m_), out);
    // The model is left alone, as sheets, slides and ranges already handed out may still read it;
    // it goes when the last of them does.
    if (id == kIdClose) return S_OK;
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<typename Traits::Model> m_;
};

// Traits supplies the model type, the application name for the trace, the loader, and the name, id
// and factory of the inner collection. PresentationFile and WorkbookFile differ only in these.
template <class Traits>
class FileCollection : public AutomationObject<FileCollection<Traits>> {
 public:
  explicit FileCollection(LONG security) : security_(security) {}
  static const std::vector<MemberName>& Members() {
    static const std::vector<MemberName> m = {{L"Open", kIdOpen}};
    return m;
  }
  HRESULT Member(DISPID id, WORD, const Args& args, VARIANT* out) {
    if (id != kIdOpen) return DISP_E_MEMBERNOTFOUND;
    std::wstring path;
    if (!args.String(0, &path)) return DISP_E_PARAMNOTOPTIONAL;
    TraceOpen(Traits::kApplication, path, security_);
    // The model is filled before an object refers to it, so a failed load drops it and hands out
    // nothing.
    auto m = std::make_shared<typename Traits::Model>();
    HRESULT hr = Traits::Load(ProfileFolder(), path, m.get());
    if (FAILED(hr)) return hr;
    return ReturnObject(new OpenedFile<Traits>(m), out);
  }

 private:
  LONG security_;
};

struct PresentationFile {
  using Model = Presentation;
  static constexpr const wchar_t* kApplication = L"PowerPoint";
  static constexpr const wchar_t* kCollection = L"Slides";
  static constexpr DISPID kCollectionId = kIdSlides;
  // Slide number 0 makes ItemsObject list the slides themselves.
  static IDispatch* Collection(const std::shared_ptr<Model>& m) { return new ItemsObject(m, 0); }
  static HRESULT Load(const std::string& profile, const std::wstring& path, Model* m) {
    return LoadPresentation(profile, path, m);
  }
};

struct WorkbookFile {
  using Model = Workbook;
  static constexpr const wchar_t* kApplication = L"Excel";
  static constexpr const wchar_t* kCollection = L"Worksheets";
  static constexpr DISPID kCollectionId = kIdWorksheets;
  static IDispatch* Collection(const std::shared_ptr<Model>& m) { return new WorksheetsObject(m); }
  static HRESULT Load(const std::string& profile, const std::wstring& path, Model* m) {
    return LoadWorkbook(profile, path, m);
  }
};

// An application's members: its file collection, Quit, AutomationSecurity.
template <class Collection>
HRESULT ApplicationMember(DISPID collectionId, LONG* security, DISPID id, WORD kind, const Args& args, VARIANT* out) {
  // Each access makes a new collection with a copy of the current security value, so a later
  // change of AutomationSecurity reaches only collections fetched after it.
  if (id == collectionId) return ReturnObject(new Collection(*security), out);
  if (id == kIdQuit) return S_OK;
  if (id == kIdAutomationSecurity) return AutomationSecurity(security, kind, args, out);
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace

// ---- the applications ---------------------------------------------------------------

const std::vector<MemberName>& CWordApplication::Members() {
  static const std::vector<MemberName> m = {
      {L"Documents", kIdDocuments}, {L"Quit", kIdQuit}, {L"AutomationSecurity", kIdAutomationSecurity}};
  return m;
}
HRESULT CWordApplication::Member(DISPID id, WORD kind, const Args& args, VARIANT* out) {
  return ApplicationMember<WordDocuments>(kIdDocuments, &automationSecurity_, id, kind, args, out);
}

const std::vector<MemberName>& CPowerPointApplication::Members() {
  static const std::vector<MemberName> m = {
      {L"Presentations", kIdPresentations}, {L"Quit", kIdQuit}, {L"AutomationSecurity", kIdAutomationSecurity}};
  return m;
}
HRESULT CPowerPointApplication::Member(DISPID id, WORD kind, const Args& args, VARIANT* out) {
  return ApplicationMember<FileCollection<PresentationFile>>(kIdPresentations, &automationSecurity_, id, kind, args,
                                                             out);
}

const std::vector<MemberName>& CExcelApplication::Members() {
  static const std::vector<MemberName> m = {
      {L"Workbooks", kIdWorkbooks}, {L"Quit", kIdQuit}, {L"AutomationSecurity", kIdAutomationSecurity}};
  return m;
}
HRESULT CExcelApplication::Member(DISPID id, WORD kind, const Args& args, VARIANT* out) {
  return ApplicationMember<FileCollection<WorkbookFile>>(kIdWorkbooks, &automationSecurity_, id, kind, args, out);
}

// PerfectScript's commands by dispatch id: FileOpen (0x828C: path, format),
// FileSave (0x814E: path, export type, 1; 160 is UTF-8 text), Close (0x8205).
const std::vector<MemberName>& CPerfectScript::Members() {
  static const std::vector<MemberName> m = {{L"FileOpen", 0x828C}, {L"FileSave", 0x814E}, {L"Close", 0x8205}};
  return m;
}
HRESULT CPerfectScript::Member(DISPID id, WORD, const Args& args, VARIANT*) {
  switch (id) {
    case 0x828C: {
      std::wstring path;
      LONG format = 0;
      // The format must be given, but its value is not used.
      if (!args.String(0, &path) || !args.Long(1, &format)) return DISP_E_PARAMNOTOPTIONAL;
      std::string native;
      DWORD error = 0;
      // Only tests that the file can be read; the conversion waits for FileSave and sees the file
      // as it is then. A failed FileOpen leaves the path of the previous one in place.
      if (!hv::NativePath(path.c_str(), &native, &error) || ::access(native.c_str(), R_OK) != 0)
        return STG_E_FILENOTFOUND;
      open_ = path;
      return S_OK;
    }
    case 0x814E: {
      std::wstring target;
      LONG type = 0;
      if (!args.String(0, &target) || !args.Long(1, &type)) return DISP_E_PARAMNOTOPTIONAL;
      // Empty until a FileOpen has succeeded, and again after Close.
      if (open_.empty()) return E_FAIL;
      if (type != 160) return E_INVALIDARG;
      return SaveAsText(ProfileFolder(), open_, target);
    }
    case 0x8205:
      // Forgetting the path is all there is to close, so a repeated Close succeeds as well.
      open_.clear();
      return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace officedocs
