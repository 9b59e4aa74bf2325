/*
 * Adds pages to a repository document from image data, image files, text or nothing at all (blank
 * pages). put_Document comes first, since it finds the pages object that the imports write to.
 * Image imports count the pages in their source, then share one loop that reads each page through
 * a callback, encodes it and streams it into a target page; text goes through a PageTextWriter
 * instead. position_ carries the target from one image or blank page to the next, and putting
 * PageIndex or PageAction sets it back to pageIndex_. Progress events can cancel a run between
 * pages or pieces of text.
 */
#include "document_importer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "errors.h"
#include "globalmem.h"
#include "hvfile/file_path.h"
#include "import_values.h"
#include "log.h"
#include "settings.h"

namespace pagemill {

namespace {


// The one read failure that IsAnImageFile answers with "no" instead of an error.
constexpr int kImagingUnknownFormat = 3013;
constexpr size_t kTextPiece = 131071;
constexpr int kQueryBitsPerPixel = 5;

// An imaging-library handle for one page of a run.
class PageImage {
 public:
  PageImage() : created_(HVImage_Create(&handle_) == 0) {}
  ~PageImage() {
    if (created_) HVImage_Destroy(handle_);
  }
  // A copy would destroy the same handle a second time.
  PageImage(const PageImage&) = delete;
  PageImage& operator=(const PageImage&) = delete;
  bool Created() const { return created_; }
  HVImageHandle get() const { return handle_; }

 private:
  // Must stay declared before created_: members are initialised in declaration order, so the other
  // way round this zero would overwrite the handle that HVImage_Create had just stored.
  HVImageHandle handle_ = 0;
  bool created_;
};

// The first page of a run that was not stored and why.
struct SkippedPage {
  int result = 0;
  std::wstring text;
  void Note(int r, const std::wstring& t) {
    // The comma joins both assignments under the if, so a later failure changes neither the code
    // nor the text.
    if (result == 0) result = r, text = t;
  }
  // A run that left pages out fails at its end, naming the first.
  void RaiseIfAny() const {
    if (result != 0) RaiseWithDescription(MessageHresult(unsigned(result)), text);
  }
};

// Image data that the imaging library reads no page from (an empty file,
// a file of another kind, one cut before its first page) fails the import
// before anything is stored, naming the file when there is one.
[[noreturn]] void NoPagesIn(const std::wstring* path) {
  std::wstring text = LoadMessage(kMsgNotConvertible);
  if (path) text = FormatText(L"%ls (%ls)", text.c_str(), path->c_str());
  LogLine(kLogCritical, kMsgNotConvertible, text);
  RaiseWithDescription(MessageHresult(kMsgNotConvertible), text);
}

}  // namespace

void CDocumentImporter::FinalRelease() {
  document_.Release();
  pages_.Release();
}

void CDocumentImporter::PageImported(int32_t pageNumber, int32_t totalPages, bool* cancel) {
  FireProgressEvent(this, pageNumber, totalPages, cancel);
}

// ---- log ----

HRESULT CDocumentImporter::get_LogFile(BSTR* pVal) { return StoreText(pVal, PagemillLog::Get().File()); }
HRESULT CDocumentImporter::put_LogFile(BSTR newVal) { return PagemillLog::Get().SetFile(TextOfBstr(newVal)); }
HRESULT CDocumentImporter::get_LogLevel(Log_Level* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = Log_Level(PagemillLog::Get().Level());
  return S_OK;
}
HRESULT CDocumentImporter::put_LogLevel(Log_Level newVal) {
  PagemillLog::Get().SetLevel(uint32_t(newVal));
  return S_OK;
}

// ---- properties ----

HRESULT CDocumentImporter::get_Document(IDispatch** pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = nullptr;
  // CopyTo adds a reference that the caller must release. With no document set the caller gets
  // null and S_OK.
  if (document_) document_.CopyTo(pVal);
  return S_OK;
}

HRESULT CDocumentImporter::put_Document(IDispatch* newVal) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    if (!newVal) return E_INVALIDARG;
    // Accepts either a pages object itself or a document, whose pages are then fetched.
    CComQIPtr<IHVDocumentPages> pages(newVal);
    if (!pages) {
      CComQIPtr<IHVDocument> document(newVal);
      if (!document) RaiseMessage(kMsgNoDocument);
      CComPtr<IDispatch> pagesObject;
      RaiseIfFailed(document->get_Pages(&pagesObject));
      pages = pagesObject.p;
      if (!pages) RaiseMessage(kMsgNoDocument);
    }
    // Both members change only after the pages were found, so a failed put leaves the previous
    // document in use.
    document_ = newVal;
    pages_ = pages;
    return S_OK;
  });
}

HRESULT CDocumentImporter::get_PageIndex(LONG* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = pageIndex_;
  return S_OK;
}

HRESULT CDocumentImporter::put_PageIndex(LONG newVal) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    if (newVal < 1) RaiseMessage(kMsgBadPageIndex);
    // Page numbers start at 1. Putting the same index again is not idle: it moves position_ back
    // after earlier imports have advanced it.
    pageIndex_ = position_ = newVal;
    return S_OK;
  });
}

HRESULT CDocumentImporter::get_PageAction(Import_Page_Action* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = Import_Page_Action(pageAction_);
  return S_OK;
}

HRESULT CDocumentImporter::put_PageAction(Import_Page_Action newVal) {
  if (int32_t(newVal) < 0) return E_INVALIDARG;
  // Only negative values are refused here; larger ones are stored unchecked against the enum.
  pageAction_ = int32_t(newVal);
  position_ = pageIndex_;
  return S_OK;
}

HRESULT CDocumentImporter::get_TextLinesPerPage(LONG* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = linesPerPage_;
  return S_OK;
}

HRESULT CDocumentImporter::put_TextLinesPerPage(LONG newVal) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    if (newVal < 0) RaiseMessage(kMsgBadLinesPerPage);
    linesPerPage_ = newVal;
    return S_OK;
  });
}

HRESULT CDocumentImporter::get_ColorToBW(VARIANT_BOOL* pVal) {
  if (!pVal) return E_INVALIDARG;
  *pVal = colorToBw_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDocumentImporter::put_ColorToBW(VARIANT_BOOL newVal) {
  // Any non-zero value counts as true, so a caller that puts 1 reads back VARIANT_TRUE, which is
  // -1.
  colorToBw_ = newVal != VARIANT_FALSE;
  return S_OK;
}

// ---- images ----

void CDocumentImporter::RequirePages() {
  if (pages_) return;
  LogLine(kLogCritical, 0, L"The document object reference was not set.");
  RaiseMessage(kMsgNoDocument);
}

// Returns 0 when the page was stored, or a non-zero code that the caller notes before going on to
// the next page. Repository failures passed to RaiseIfFailed end the whole run instead.
int CDocumentImporter::WriteImage(HVImageHandle image) {
  int bits = 0;
  if (HVImage_QueryImage(image, kQueryBitsPerPixel, &bits) != 0) bits = 0;
  // With ColorToBW off, 24 bits per pixel selects colorFormat_ and 1 bit bilevelFormat_. With it
  // on, or when the depth query failed and left 0, the result is bilevelFormat_.
  int32_t format = (!colorToBw_ && bits > 1) ? colorFormat_ : bilevelFormat_;
  HGLOBAL memory = nullptr;
  int size = 0;
  int result = HVImage_WriteAllocMem(image, &memory, &size, HVImageFormat(format), JpegQuality());
  if (result != 0) {
    LogLine(kLogCritical, uint32_t(result), L"Failed to save image to memory.");
    // Encoded does not exist yet, so a block left by a failed write has to be freed here.
    if (memory) HVImage_DeallocMem(memory);
    return result;
  }
  // Set up before the first call that can raise, so the block is freed on every way out. It is
  // unlocked before it is freed, and only if GlobalLock gave a pointer.
  struct Encoded {
    HGLOBAL memory;
    const uint8_t* bytes;
    ~Encoded() {
      if (bytes) GlobalUnlock(memory);
      HVImage_DeallocMem(memory);
    }
  } encoded{memory, static_cast<const uint8_t*>(GlobalLock(memory))};
  // The target is chosen only after encoding succeeded, so an image that cannot be encoded uses up
  // no page and leaves position_ alone.
  CComPtr<IHVPage> page = TargetPage(pages_, &position_, pageAction_);
  if (!page) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> imageObject;
  RaiseIfFailed(page->get_Image(&imageObject));
  CComQIPtr<IHVImage> pageImage(imageObject);
  if (!pageImage) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> streamObject;
  RaiseIfFailed(pageImage->get_WriteStream(&streamObject));
  CComQIPtr<IHVImageWriteStream> stream(streamObject);
  CComQIPtr<IHVWriteStream> writer(streamObject);
  if (!stream) RaiseIfFailed(E_POINTER);
  // The stream is told the full size before the first chunk is written.
  RaiseIfFailed(stream->Open(LONGLONG(size)));
  int written = WriteStreamChunks(writer, encoded.bytes, size_t(size));
  // A page whose bytes did not all go is not completed: its old image
  // stays rather than a cut one.
  if (written == 0) RaiseIfFailed(stream->Close());
  return written;
}

// readPage gets an imaging handle and a zero-based page index and returns 0 on success, which lets
// memory and file imports share this loop.
template <class ReadPage>
void CDocumentImporter::ImportImagePages(int count, ReadPage&& readPage, bool* cancelled) {
  VARIANT_BOOL writable = VARIANT_FALSE;
  RaiseIfFailed(pages_->get_IsWritable(&writable));
  // Locks only when the pages are not already writable.
  if (!writable) RaiseIfFailed(pages_->LockObject(LOCK_TYPE_WRITE));
  bool cancel = false;
  // Reported before any page is read; a cancel here ends the run with nothing stored, as the loop
  // tests the flag first.
  PageImported(0, count, &cancel);
  SkippedPage skipped;
  for (int i = 0; i < count && !cancel; ++i) {
    PageImage image;
    // Without a handle the reader is not called, and the missing library stands in as the page's
    // failure code.
    int read = image.Created() ? readPage(image.get(), i) : int(kMsgNoImageLibrary);
    if (image.Created() && read == 0) {
      if (int r = WriteImage(image.get()); r != 0) {
        // Page numbers in messages start at 1, so i = 2 is noted as page 3. The progress event
        // below still fires for a page that was read but not stored.
        skipped.Note(r, FormatText(L"Page %d could not be stored.", i + 1));
      }
      PageImported(i + 1, count, &cancel);
    } else {
      std::wstring text = FormatText(L"Page %d could not be read.", i);
      LogLine(kLogCritical, 0, text);
      skipped.Note(read, FormatText(L"Page %d could not be read.", i + 1));
    }
  }
  *cancelled = cancel;
  // If pages 2 and 5 of 6 cannot be read, the other four have been written by now, and the error
  // raised names page 2.
  skipped.RaiseIfAny();
}

HRESULT CDocumentImporter::ImportImages(VARIANT ImageData) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    RequirePages();
    SAFEARRAY* array = ArrayArgumentLogged(ImageData, L"ImageData");
    if (!array) return E_INVALIDARG;
    ArrayBytes data(array);
    // The library takes the length as an int, so a larger size is capped at INT32_MAX to keep it
    // from turning negative.
    int bytes = int(std::min<size_t>(data.size(), size_t(INT32_MAX)));
    int count = 0;
    if (HVImage_GetFileInfo_Mem(data.bytes(), bytes, &count) != 0 || count <= 0) NoPagesIn(nullptr);
    bool cancelled = false;
    ImportImagePages(
        count, [&](HVImageHandle h, int i) { return HVImage_ReadMem(h, data.bytes(), bytes, i); }, &cancelled);
    return S_OK;
  });
}

HRESULT CDocumentImporter::ImportImagesFromFile(BSTR FileName) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    RequirePages();
    std::wstring path = TextOfBstr(FileName);
    if (!IsReadableFile(path)) {
      LogLine(kLogCritical, 0, L"The specified file does not exist.");
      RaiseMessage(kMsgCannotFindFile);
    }
    int count = 0;
    // A successful call that finds no pages is treated like a failed one.
    if (HVImage_GetFileInfo(path.c_str(), nullptr, &count) != 0 || count <= 0) NoPagesIn(&path);
    bool cancelled = false;
    ImportImagePages(
        count, [&](HVImageHandle h, int i) { return HVImage_ReadFile(h, path.c_str(), i); }, &cancelled);
    // Update comes before the cancel check, so pages stored before a cancel are still updated
    // although the call then fails.
    RaiseIfFailed(pages_->Update());
    if (cancelled) RaiseMessage(kMsgCancelled);
    return S_OK;
  });
}

HRESULT CDocumentImporter::IsAnImageFile(BSTR FileName, VARIANT_BOOL* pIsImage) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    if (!pIsImage) return E_POINTER;
    *pIsImage = VARIANT_FALSE;
    std::wstring path = TextOfBstr(FileName);
    if (!IsReadableFile(path)) {
      LogLine(kLogCritical, 0, L"The specified file does not exist.");
      RaiseMessage(kMsgCannotFindFile);
    }
    PageImage image;
    if (!image.Created()) RaiseMessage(kMsgNoImageLibrary);
    // Reads only the first page, index 0, and needs no document to be set.
    int result = HVImage_ReadFile(image.get(), path.c_str(), 0);
    if (result == 0) {
      *pIsImage = VARIANT_TRUE;
    } else if (result != kImagingUnknownFormat) {
      // Any other read failure is raised, so VARIANT_FALSE with S_OK means the format was not
      // recognised.
      RaiseMessage(kMsgNotConvertible);
    }
    return S_OK;
  });
}

// ---- text and blank pages ----

HRESULT CDocumentImporter::ImportText(BSTR TextData) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    std::wstring text = TextOfBstr(TextData);
    text.resize(std::wcslen(text.c_str()));  // up to the first null character
    int32_t total = int32_t(text.size() / (kTextPiece + 1) + 1);
    bool cancel = false;
    PageImported(0, total, &cancel);
    // Text starts at pageIndex_, not position_, so it does not follow on from earlier image
    // imports.
    PageTextWriter writer(pages_, pageIndex_, pageAction_, linesPerPage_);
    int32_t pieces = 0;
    // 300000 characters go in as three pieces starting at 0, 131071 and 262142, the last holding
    // 37858. Empty text adds none, but EndPage still runs.
    for (size_t at = 0; at < text.size() && !cancel; at += kTextPiece) {
      writer.AddText(text.substr(at, kTextPiece).c_str());
      PageImported(++pieces, total, &cancel);
    }
    writer.EndPage();
    if (cancel) RaiseMessage(kMsgCancelled);
    if (!pages_) RaiseIfFailed(E_POINTER);
    RaiseIfFailed(pages_->Update());
    return S_OK;
  });
}

HRESULT CDocumentImporter::ImportTextFromFile(BSTR FileName) {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    PageTextWriter writer(pages_, pageIndex_, pageAction_, linesPerPage_);
    // The importer passes itself along so that the reader can report progress to it.
    writer.ReadTextFile(TextOfBstr(FileName), this);
    return S_OK;
  });
}

HRESULT CDocumentImporter::AddBlankPage() {
  return RunReported(kImporterReporting, [&]() -> HRESULT {
    if (!pages_) RaiseIfFailed(E_POINTER);
    RaiseIfFailed(pages_->LockObject(LOCK_TYPE_WRITE));
    // Called for its effect on the document and position_; the page it returns is not needed, as
    // no image is written.
    TargetPage(pages_, &position_, pageAction_);
    RaiseIfFailed(pages_->Update());
    return S_OK;
  });
}

}  // namespace pagemill
