/*
 * Exports the pages, the text or the electronic file of a repository document to memory or to a
 * file. Setters store the options; Export and ExportToFile then choose a route by format_, filling
 * sources_ with all pages when none were added. Image routes send each page through PreparePage:
 * its bytes come from the repository or cache_, are decoded, marked with annotations and search
 * hits, watermarked, and then encoded or appended to a multi-page file. Text and electronic files
 * skip that path, and ExportFile removes what a failed export of these left on disk.
 */
#include "document_exporter.h"

#include <cstring>
#include <new>

#include <ctime>

#include "annotation_drawing.h"
#include "annotation_source.h"
#include "errors.h"
#include "log.h"
#include "repoclient.h"
#include "repository.h"
#include "settings.h"
#include "watermark.h"
#include "winbase.h"

namespace pagemill {

namespace {

const ReportingClass kExporter{&IID_IDocumentExporter, &CLSID_DocumentExporter};
// Serves both as the buffer size and as the test for more data in GetPageImageBytes, so the two
// cannot drift apart.
constexpr long kImageReadPiece = 512000;
constexpr long kElectFilePiece = 8192;
enum { kQueryWidth = 1, kQueryHeight = 2, kQueryXResolution = 3, kQueryYResolution = 4 };

void Log(uint32_t level, uint32_t code, const std::wstring& text) { PagemillLog::Get().Write(level, code, text); }

HRESULT Store(BSTR* out, const std::wstring& text) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), UINT(text.size()));
  // A null string counts as lack of memory only when there was text to copy.
  return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

template <class T>
HRESULT Read(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

template <class T>
HRESULT Set(T& field, T value) {
  field = value;
  return S_OK;
}

std::wstring TextOf(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The low 16 bits of a COM error's HRESULT for a log line's code.
uint32_t CodeOf(HRESULT hr) { return uint32_t(hr) & 0xFFFFu; }

// The Windows error of a failed file operation as the export reports it.
[[noreturn]] void RaiseFileError(const wchar_t* logText) {
  // The error is read before anything else, since logging may change the thread's last error.
  // Error 5, for example, is raised as 0x80040005.
  DWORD error = GetLastError();
  Log(kLogCritical, error, logText);
  throw _com_error(HRESULT(0x80040000u + error));
}

// A file created for an export, replacing one that exists, removed again
// unless the export keeps it.
class ExportFile {
 public:
  ExportFile(const std::wstring& path, const wchar_t* failText) : path_(path) {
    // Share mode 0 keeps others from opening the file while it is half written.
    handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Throwing from the constructor means the destructor does not run, so a file that could not be
    // opened is not deleted.
    if (handle_ == INVALID_HANDLE_VALUE) RaiseFileError(failText);
  }
  ~ExportFile() {
    // The handle has to go first: the file was opened without delete sharing, and DeleteFileW
    // would fail while it is open.
    Close();
    if (!keep_) DeleteFileW(path_.c_str());
  }
  void Write(const void* data, size_t n, const wchar_t* failText) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      // WriteFile counts in a DWORD, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
      // takes three calls. A write that reports fewer bytes than asked is treated as a failure.
      DWORD chunk = DWORD(std::min<size_t>(n, 1u << 30)), written = 0;
      if (!WriteFile(handle_, p, chunk, &written, nullptr) || written != chunk) RaiseFileError(failText);
      p += chunk, n -= chunk;
    }
  }
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    // Resetting the handle lets the destructor call Close again after an explicit one.
    handle_ = INVALID_HANDLE_VALUE;
  }
  void Keep() { keep_ = true; }

 private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool keep_ = false;
};

// The page's image object.
CComPtr<IHVImage> ImageOf(IDispatch* page) {
  CComQIPtr<IHVPage> p(page);
  if (!p) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> imageObject;
  RaiseIfFailed(p->get_Image(&imageObject));
  CComQIPtr<IHVImage> image(imageObject);
  if (!image) RaiseIfFailed(E_POINTER);
  return image;
}

// The code a failure of the text or electronic-file path logs.
uint32_t FailureCode(std::exception_ptr e) {
  // Rethrowing is how the type of the stored exception is recovered. The whole HRESULT is returned
  // here, where CodeOf keeps only its low 16 bits; anything that is not a _com_error gives 6000.
  try {
    std::rethrow_exception(e);
  } catch (const _com_error& c) {
    return uint32_t(c.Error());
  } catch (...) {
    return 6000;
  }
}

}  // namespace

void CDocumentExporter::FinalRelease() {
  // ATL calls this when the last reference has gone but the object is still whole, so the
  // repository objects are let go before destruction begins.
  cache_.clear();
  sources_.clear();
  document_.Release();
  search_.Release();
}

// ---- log ----

HRESULT CDocumentExporter::get_LogFile(BSTR* pVal) { return Store(pVal, PagemillLog::Get().File()); }
HRESULT CDocumentExporter::put_LogFile(BSTR newVal) { return PagemillLog::Get().SetFile(TextOf(newVal)); }
HRESULT CDocumentExporter::get_LogLevel(Log_Level* pVal) { return Read(pVal, Log_Level(PagemillLog::Get().Level())); }
HRESULT CDocumentExporter::put_LogLevel(Log_Level newVal) {
  PagemillLog::Get().SetLevel(uint32_t(newVal));
  return S_OK;
}

// ---- options ----

HRESULT CDocumentExporter::get_Scale(LONG* pVal) { return Read(pVal, scale_); }
HRESULT CDocumentExporter::put_Scale(LONG newVal) {
  // A refused value leaves the earlier scale in force.
  if (newVal < 1) return E_INVALIDARG;
  scale_ = newVal;
  return S_OK;
}
HRESULT CDocumentExporter::get_Format(Document_Format* pVal) { return Read(pVal, format_); }
HRESULT CDocumentExporter::put_Format(Document_Format newVal) { return Set(format_, newVal); }
HRESULT CDocumentExporter::get_Annotate(VARIANT_BOOL* pVal) { return Read(pVal, annotate_); }
HRESULT CDocumentExporter::put_Annotate(VARIANT_BOOL newVal) { return Set(annotate_, newVal); }
HRESULT CDocumentExporter::get_Search(IDispatch** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  // With no search set, the caller gets E_POINTER and a null pointer, not S_OK.
  if (!search_) return E_POINTER;
  return search_.CopyTo(pVal);
}
HRESULT CDocumentExporter::put_Search(IDispatch* newVal) {
  // A search answers for its hits; any other object is stored as none.
  search_.Release();
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"GetSearchHit")};
  if (newVal && SUCCEEDED(newVal->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) search_ = newVal;
  return S_OK;
}
HRESULT CDocumentExporter::get_SelectedHitIndex(LONG* pVal) { return Read(pVal, selectedHitIndex_); }
HRESULT CDocumentExporter::put_SelectedHitIndex(LONG newVal) { return Set(selectedHitIndex_, newVal); }
HRESULT CDocumentExporter::get_HitHighlightColor(OLE_COLOR* pVal) { return Read(pVal, hitColor_); }
HRESULT CDocumentExporter::put_HitHighlightColor(OLE_COLOR newVal) { return Set(hitColor_, newVal); }
HRESULT CDocumentExporter::get_SelectedHighlightColor(OLE_COLOR* pVal) { return Read(pVal, selectedColor_); }
HRESULT CDocumentExporter::put_SelectedHighlightColor(OLE_COLOR newVal) { return Set(selectedColor_, newVal); }
HRESULT CDocumentExporter::get_Rotation(Image_Rotation_Amount* pVal) {
  // The value -1 stands for the rotation stored with each page, which PreparePage looks up.
  // Callers see it as 0.
  return Read(pVal, Image_Rotation_Amount(rotation_ == -1 ? 0 : rotation_));
}
HRESULT CDocumentExporter::put_Rotation(Image_Rotation_Amount newVal) { return Set(rotation_, LONG(newVal)); }
HRESULT CDocumentExporter::get_SelectedHitPage(LONG* pVal) { return Read(pVal, selectedHitPage_); }
HRESULT CDocumentExporter::put_SelectedHitPage(LONG newVal) { return Set(selectedHitPage_, newVal); }
HRESULT CDocumentExporter::get_CacheDirectory(BSTR* pVal) { return Store(pVal, cacheDirectory_); }
HRESULT CDocumentExporter::put_CacheDirectory(BSTR newVal) {
  cacheDirectory_ = TextOf(newVal);
  return S_OK;
}
HRESULT CDocumentExporter::get_CacheInMemory(VARIANT_BOOL* pVal) { return Read(pVal, cacheInMemory_); }
HRESULT CDocumentExporter::put_CacheInMemory(VARIANT_BOOL newVal) { return Set(cacheInMemory_, newVal); }
HRESULT CDocumentExporter::ClearCache() {
  cache_.clear();
  return S_OK;
}
HRESULT CDocumentExporter::get_Thumbnail(VARIANT_BOOL* pVal) { return Read(pVal, thumbnail_); }
HRESULT CDocumentExporter::put_Thumbnail(VARIANT_BOOL newVal) {
  // Both values are compared as truth values, so 1 and VARIANT_TRUE count as the same. The cache
  // keeps thumbnails and full images under the same page ID, so a real change must empty it, or
  // the next load would return the wrong sort of picture.
  if ((newVal != VARIANT_FALSE) != (thumbnail_ != VARIANT_FALSE)) {
    thumbnail_ = newVal;
    cache_.clear();
  }
  return S_OK;
}
HRESULT CDocumentExporter::get_IndicateRedactions(VARIANT_BOOL* pVal) { return Read(pVal, indicateRedactions_); }
HRESULT CDocumentExporter::put_IndicateRedactions(VARIANT_BOOL newVal) { return Set(indicateRedactions_, newVal); }
HRESULT CDocumentExporter::get_BlackoutRedactions(VARIANT_BOOL* pVal) { return Read(pVal, blackoutRedactions_); }
HRESULT CDocumentExporter::put_BlackoutRedactions(VARIANT_BOOL newVal) { return Set(blackoutRedactions_, newVal); }
HRESULT CDocumentExporter::put_WatermarkText(BSTR newVal) {
  watermark_ = TextOf(newVal);
  return S_OK;
}

// ---- source ----

HRESULT CDocumentExporter::get_SourceDocument(IDispatch** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (!document_) return E_POINTER;
  return document_.CopyTo(pVal);
}

HRESULT CDocumentExporter::put_SourceDocument(IDispatch* newVal) {
  CComPtr<IHVDocument> document;
  if (newVal) {
    HRESULT hr = newVal->QueryInterface(IID_IHVDocument, reinterpret_cast<void**>(&document));
    // An object that is no document is the caller's mistake and is reported as a bad argument;
    // other query failures pass through unchanged.
    if (hr == E_NOINTERFACE) return E_INVALIDARG;
    if (FAILED(hr)) return hr;
  }
  // COM guarantees one pointer per object only for IUnknown, so identity is compared through it.
  // Setting the same document again keeps the added pages and the selected hit; another document,
  // or null, drops them because they belong to the old one.
  CComPtr<IUnknown> before, after;
  if (document_) document_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&before));
  if (document) document->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&after));
  if (before != after) {
    sources_.clear();
    selectedHitPage_ = -1;
    selectedHitIndex_ = -1;
    document_ = document;
  }
  return S_OK;
}

HRESULT CDocumentExporter::AddSourcePages(IDispatch* MarkedPages) {
  if (!MarkedPages) return E_INVALIDARG;
  CComPtr<IHVDocumentPages> pages;
  HRESULT hr = MarkedPages->QueryInterface(IID_IHVDocumentPages, reinterpret_cast<void**>(&pages));
  if (hr == E_NOINTERFACE) return E_INVALIDARG;
  if (FAILED(hr)) return hr;
  CComPtr<IDispatch> document;
  if (FAILED(hr = pages->get_Document(&document))) return hr;
  // The document is taken from the page collection. Unlike put_SourceDocument, this does not empty
  // sources_, so the pages of several calls add up in call order.
  document_ = document;
  LONG count = 0;
  if (FAILED(hr = pages->get_MarkedPageCount(&count))) return hr;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> page;
    if (FAILED(hr = pages->get_MarkedPage(i, &page))) return hr;
    CComQIPtr<IHVPage> p(page);
    if (!p) return E_INVALIDARG;
    LONG number = 0;
    if (FAILED(hr = p->get_PageNum(&number))) return hr;
    sources_.push_back({number, page});
  }
  return S_OK;
}

HRESULT CDocumentExporter::SelectAllPages() {
  // Pages that were added explicitly win over the whole document. Having no document is no error
  // either: sources_ stays empty, and the exports handle that case themselves.
  if (!sources_.empty() || !document_) return S_OK;
  CComQIPtr<IHVDocument> document(document_);
  CComPtr<IDispatch> pages;
  HRESULT hr = document ? document->get_Pages(&pages) : E_POINTER;
  CComQIPtr<IHVDocumentPages> collection(pages);
  // Marking has to come before AddSourcePages, which walks only the marked pages. The pages then
  // stay in sources_, so a later export of the same document uses them again.
  if (SUCCEEDED(hr)) hr = collection ? collection->MarkAllPages() : E_POINTER;
  if (SUCCEEDED(hr)) hr = AddSourcePages(pages);
  if (FAILED(hr)) Log(kLogCritical, CodeOf(hr), L"There was an error selecting the pages in the source document");
  return hr;
}

// ---- exports ----

HRESULT CDocumentExporter::Export(VARIANT* FormattedDocument) {
  return RunReported(kExporter, [&]() -> HRESULT {
    if (!FormattedDocument) return E_POINTER;
    Log(kLogDebug, 0, FormatText(L"Preparing to export image in format %d", int(format_)));
    if (format_ == DOCUMENT_FORMAT_ELECTRONICFILE) {
      if (!document_) {
        Log(kLogDebug, 0, L"No document was selected");
        // Ends in success with the caller's variant untouched.
        return S_OK;
      }
      ExportElectronicFile(nullptr, FormattedDocument);
    } else {
      if (HRESULT hr = SelectAllPages(); FAILED(hr)) return hr;
      if (sources_.empty()) {
        // Nothing selected gives an empty byte array here, while ExportToFile logs the case and
        // creates no file.
        RaiseIfFailed(MakeByteArray(nullptr, 0, FormattedDocument));
      } else if (format_ == DOCUMENT_FORMAT_PDF || (sources_.size() > 1 && IsMultiPageFormat(format_))) {
        // A PDF comes this way even for one page, the other multi-page formats only from two pages
        // up. A single page of those is encoded directly, without a temporary file.
        ExportPagesToMemory(FormattedDocument);
      } else if (format_ == DOCUMENT_FORMAT_TEXT) {
        ExportText(nullptr, FormattedDocument);
      } else {
        // Formats that hold one page export the first source only, however many are selected.
        ExportPageToMemory(sources_.front(), FormattedDocument);
      }
    }
    Log(kLogDebug, 0, FormatText(L"Successfully finished exporting in format %d", int(format_)));
    return S_OK;
  });
}

HRESULT CDocumentExporter::ExportToFile(BSTR FileName) {
  return RunReported(kExporter, [&]() -> HRESULT {
    std::wstring path = TextOf(FileName);
    Log(kLogDebug, 0, FormatText(L"Preparing to export image in format %d to file %ls", int(format_), path.c_str()));
    if (path.empty()) return E_INVALIDARG;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES && !DeleteFileW(path.c_str())) {
      // A failed deletion is only logged. The export goes on, and writing the file decides whether
      // it can succeed.
      Log(kLogCritical, GetLastError(), L"Could not delete the existing file");
    }
    if (format_ == DOCUMENT_FORMAT_ELECTRONICFILE) {
      if (!document_) {
        Log(kLogDebug, 0, L"No document was selected");
        return S_OK;
      }
      ExportElectronicFile(&path, nullptr);
    } else {
      if (HRESULT hr = SelectAllPages(); FAILED(hr)) return hr;
      if (sources_.empty()) {
        Log(kLogDebug, 0, L"No pages were selected");
        return S_OK;
      }
      if (IsMultiPageFormat(format_)) {
        // One page is enough for this route here, unlike in Export.
        ExportPagesToFile(path);
      } else if (format_ == DOCUMENT_FORMAT_TEXT) {
        ExportText(&path, nullptr);
      } else {
        ExportPageToFile(sources_.front(), path);
      }
    }
    Log(kLogDebug, 0,
        FormatText(L"Successfully finished exporting in format %d to file %ls", int(format_), path.c_str()));
    return S_OK;
  });
}

HRESULT CDocumentExporter::get_ImageWidth(IDispatch* Page, LONG* pVal) { return ImageSize(Page, kQueryWidth, pVal); }
HRESULT CDocumentExporter::get_ImageHeight(IDispatch* Page, LONG* pVal) { return ImageSize(Page, kQueryHeight, pVal); }

HRESULT CDocumentExporter::ImageSize(IDispatch* page, int query, LONG* out) {
  return RunReported(kExporter, [&]() -> HRESULT {
    if (!out) return E_POINTER;
    CComPtr<IHVPage> p;
    HRESULT hr = page ? page->QueryInterface(IID_IHVPage, reinterpret_cast<void**>(&p)) : E_POINTER;
    // A page object of the wrong type is reported like a null one.
    if (hr == E_NOINTERFACE) hr = E_POINTER;
    RaiseIfFailed(hr);
    // The size is that of the decoded image before rotation and scaling, and of the thumbnail
    // while thumbnails are switched on.
    ImageHandle image = LoadPageImage(page);
    // Unequal resolutions are evened out before the size is read, except for multi-page formats.
    // If that fails, the failure is logged and the image's current size is returned.
    if (image.Query(kQueryXResolution) != image.Query(kQueryYResolution) && !IsMultiPageFormat(format_)) {
      if (int r = HVImage_FixMismatchedDPI(image.get())) Log(kLogCritical, uint32_t(r), L"Error fixing mismatched DPI");
    }
    *out = image.Query(query);
    return S_OK;
  });
}

PipelineOptions CDocumentExporter::Options() const {
  PipelineOptions o;
  o.format = format_;
  // The rotation may still be -1 here; PreparePage hands the page's stored rotation over
  // separately.
  o.rotation = rotation_;
  o.scale = scale_;
  // Tells the pipeline that something may be drawn on the page. The watermark is not counted,
  // because PreparePage applies it after the pipeline has finished.
  o.marking = annotate_ || search_ || indicateRedactions_ || blackoutRedactions_;
  return o;
}

std::vector<uint8_t> CDocumentExporter::GetPageImageBytes(IDispatch* page) {
  CComQIPtr<IHVPage> p(page);
  if (!p) RaiseIfFailed(E_POINTER);
  CComBSTR id;
  RaiseIfFailed(p->get_PageID(&id));
  std::wstring key = TextOf(id);
  // The lookup does not ask cacheInMemory_: switching that off stops new entries, but pages
  // already held are served until the cache is emptied.
  if (auto found = cache_.find(key); found != cache_.end()) return found->second;
  std::vector<uint8_t> bytes;
  try {
    CComPtr<IHVImage> image = ImageOf(page);
    if (thumbnail_) {
      CComPtr<IDispatch> thumb;
      RaiseIfFailed(image->GetThumbnail(&thumb));
      CComQIPtr<IHVThumbnail> thumbnail(thumb);
      if (!thumbnail) RaiseIfFailed(E_POINTER);
      CComVariant data;
      RaiseIfFailed(thumbnail->get_Data(&data));
      bytes = ByteArrayOf(data);
    } else {
      CComPtr<IDispatch> streamObject;
      RaiseIfFailed(image->get_ReadStream(&streamObject));
      CComQIPtr<IHVImageReadStream> stream(streamObject);
      if (!stream) RaiseIfFailed(E_POINTER);
      RaiseIfFailed(stream->Open());
      CComVariant buffer;
      // One buffer of the full piece size is allocated once and handed to each read.
      RaiseIfFailed(MakeByteArray(nullptr, kImageReadPiece, &buffer));
      for (;;) {
        LONG got = 0;
        RaiseIfFailed(stream->ReadToBuffer(&buffer, &got));
        if (got > 0) {
          std::vector<uint8_t> piece = ByteArrayOf(buffer);
          // Only the first `got` bytes belong to this read; those behind them may be left from an
          // earlier piece. The minimum keeps the copy inside the array should the stream report
          // more than it holds.
          bytes.insert(bytes.end(), piece.begin(), piece.begin() + std::min<size_t>(size_t(got), piece.size()));
        }
        // Only a full piece means that more may follow. An image of 1,200,000 bytes arrives as
        // 512,000, 512,000 and 176,000, and the short piece ends the loop; one of exactly
        // 1,024,000 takes a third read that brings nothing.
        if (got != kImageReadPiece) break;
      }
      RaiseIfFailed(stream->Close());
    }
    // Stored only after the whole image was read and the stream closed, so a failed read leaves no
    // partial entry behind.
    if (cacheInMemory_) cache_[key] = bytes;
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes a COM error with a readable message. COM errors raised in the
    // block are not caught here and pass on as they are.
    RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
  }
  return bytes;
}

// The cache keeps encoded bytes, so each call decodes afresh and the caller may draw on the result
// without changing what is cached.
ImageHandle CDocumentExporter::LoadPageImage(IDispatch* page) { return DecodeImage(GetPageImageBytes(page)); }

PreparedPage CDocumentExporter::PreparePage(IDispatch* page, LONG number) {
  ImageHandle image = LoadPageImage(page);
  int32_t stored = 0;
  // The repository is asked for the page's rotation only when no fixed one was set; otherwise
  // `stored` stays 0.
  if (rotation_ == -1) {
    Rotation_Amount r{};
    RaiseIfFailed(ImageOf(page)->get_Rotation(&r));
    stored = int32_t(r);
  }
  PreparedPage prepared = PreparePageImage(std::move(image), Options(), stored,
                                           [&](HVImageHandle h, const PageGeometry& g) {
                                             // Annotations go first, so the hit tint lies over
                                             // them. A failure raised here ends the page's export,
                                             // for instance when requested redactions could not be
                                             // drawn, whereas HighlightHits swallows its own.
                                             AnnotatePage(page, h, g);
                                             HighlightHits(page, number, h, g);
                                           });
  // The watermark is applied to the finished image, so it lies over annotations and hits.
  if (!watermark_.empty()) {
    CComQIPtr<IHVPage> p(page);
    if (!p) RaiseIfFailed(E_POINTER);
    CComPtr<IDispatch> database;
    RaiseIfFailed(p->get_Database(&database));
    if (!database) RaiseIfFailed(E_POINTER);
    // The options are read again for each page, from the database that page belongs to.
    WatermarkOptions options = ReadWatermarkOptions(database, std::time(nullptr));
    RaiseImagingResult(ApplyWatermark(prepared.image.get(), options, watermark_, GetCacheDirectory(), {},
                                      WritesBilevel(format_, prepared.bitsPerPixel)));
  }
  return prepared;
}

void CDocumentExporter::AnnotatePage(IDispatch* page, HVImageHandle image, const PageGeometry& geometry) {
  // The source is opened inside AnnotatePageImage, not before it, so a failure to open it falls
  // under the same rules as a failed read.
  AnnotatePageImage([&] { return RepositoryAnnotations(page); }, image, geometry,
                    {annotate_ != VARIANT_FALSE, indicateRedactions_ != VARIANT_FALSE, blackoutRedactions_ != VARIANT_FALSE});
}

void CDocumentExporter::HighlightHits(IDispatch* page, LONG number, HVImageHandle image, const PageGeometry& geometry) {
  if (!search_) return;
  try {
    CComQIPtr<IHVPage> p(page);
    if (!p) RaiseIfFailed(E_POINTER);
    CComPtr<IDispatch> document;
    RaiseIfFailed(p->get_Document(&document));
    // The search is asked for the hit of the page's own document, and that hit for the words found
    // on this page.
    CComPtr<IDispatch> hit = GetObjectMember(search_, L"GetSearchHit", {CComVariant(document)});
    CComQIPtr<IHVCollection> words(GetObjectMember(hit, L"GetWordsFound", {CComVariant(page)}));
    if (!words) RaiseIfFailed(E_POINTER);
    LONG n = 0;
    RaiseIfFailed(words->get_Count(&n));
    std::vector<PageRect> rects;
    for (LONG i = 1; i <= n; ++i) {
      CComVariant word;
      RaiseIfFailed(words->get_Item(i, &word));
      rects.push_back(FoundWordRect(word));
    }
    // The selected index counts only on the selected page. With page 3 and index 2 selected, page
    // 3 shows its second word in the selected colour, while other pages pass 0 and tint all words
    // alike.
    HighlightWords(image, geometry, rects, hitColor_, number == selectedHitPage_ ? selectedHitIndex_ : 0,
                   selectedColor_);
  } catch (...) {
    // The page goes out without hit marks; its export goes on.
  }
  Log(kLogDebug, 0, L"Added search highlights");
}

void CDocumentExporter::ExportPageToMemory(const SourcePage& page, VARIANT* result) {
  PreparedPage prepared = PreparePage(page.page, page.number);
  std::vector<uint8_t> bytes = EncodePage(prepared, format_, JpegQuality());
  RaiseIfFailed(MakeByteArray(bytes.data(), bytes.size(), result));
}

void CDocumentExporter::ExportPageToFile(const SourcePage& page, const std::wstring& path) {
  PreparedPage prepared = PreparePage(page.page, page.number);
  WritePageFile(prepared, format_, path, JpegQuality());
}

void CDocumentExporter::ExportPagesToFile(const std::wstring& path) {
  MultiPageFile file(path, format_, JpegQuality());
  for (const SourcePage& source : sources_) {
    VARIANT_BOOL empty = VARIANT_FALSE;
    RaiseIfFailed(ImageOf(source.page)->get_IsEmpty(&empty));
    // Empty pages are left out without a gap in the file. The number given to Append is the page's
    // number in its document, not its place in the file.
    if (empty) continue;
    PreparedPage prepared = PreparePage(source.page, source.number);
    std::shared_ptr<PageWords> words;
    // Only a PDF carries a text layer, so other formats are spared reading the words and pass
    // null.
    if (format_ == DOCUMENT_FORMAT_PDF) words = RepositoryPageWords(source.page);
    file.Append(prepared, std::move(words), source.number);
  }
  file.Finish(blackoutRedactions_ != VARIANT_FALSE);
}

void CDocumentExporter::ExportPagesToMemory(VARIANT* result) {
  // The file is made in a folder of the export's own, so that no other
  // user can foresee or take its name.
  PrivateTempFolder folder(GetCacheDirectory());
  // The multi-page writer works on a path, so an export to memory is written to a file first and
  // read back whole.
  std::wstring path = folder.File(L"HVD");
  ExportPagesToFile(path);
  bool opened = false;
  std::vector<uint8_t> bytes = ReadWholeFile(path, &opened);
  if (opened) RaiseIfFailed(MakeByteArray(bytes.data(), bytes.size(), result));
}

namespace {

// Only the low 24 bits hold the colour, so the top byte is masked off before comparing.
bool IsWhite(OLE_COLOR color) { return (color & 0xFFFFFFu) == 0xFFFFFFu; }

// Overwrites characters one for one, with spaces for a white blackout and X for others. The length
// never changes, so offsets of later ranges and words stay valid. Both ends are inclusive and
// clamped: in a text of 10 characters, the range 7 to 15 blanks 7, 8 and 9. Empty text gives a
// last index of -1, and the loop does not run.
void Blank(std::wstring& text, long first, long last, bool white) {
  first = std::max<long>(first, 0);
  last = std::min<long>(last, long(text.size()) - 1);
  for (long c = first; c <= last; ++c) text[size_t(c)] = white ? L' ' : L'X';
}

// Blanks what the page's blackouts cover in its text: the characters of
// their ranges, and every word the PDF's text layer leaves out under them
// (a word touching a range, or whose location meets a blacked-out
// rectangle), so that the text, image and PDF exports hide the same words.
void BlankBlackouts(IDispatch* page, std::wstring& text) {
  std::vector<Blackout> blackouts = PageBlackouts(page);
  if (blackouts.empty()) return;
  for (const Blackout& b : blackouts) {
    // A range that ends at 0 or runs backwards is not used as a character range; such a blackout
    // can still hide words by its rectangle below.
    if (b.area.end > 0 && b.area.start <= b.area.end) Blank(text, b.area.start, b.area.end, IsWhite(b.color));
  }
  std::shared_ptr<PageWords> words = RepositoryPageWords(page);
  PageWordReader reader(words.get(), true);
  PdfWord word;
  long offset = 0;
  bool hidden = false;
  while (reader.NextWord(&word, &offset, &hidden)) {
    if (!hidden) continue;
    // The colour of the first blackout that hides the word.
    bool white = false;
    for (const Blackout& b : blackouts) {
      // The reader says only that a word is hidden, not by what, so each blackout is tried alone
      // to find the one whose colour applies. If none matches, the word is filled with X.
      if (IsUnderBlackout(offset, long(word.text.size()), word.box, {b.area})) {
        white = IsWhite(b.color);
        break;
      }
    }
    // The last index is inclusive: a word of 5 characters at offset 12 blanks 12 to 16.
    Blank(text, offset, offset + long(word.text.size()) - 1, white);
  }
}

}  // namespace

void CDocumentExporter::ExportText(const std::wstring* path, VARIANT* result) {
  if (!path && !result) {
    Log(kLogCritical, 0, L"No filename was specified for exporting the text file");
    throw _com_error(E_INVALIDARG);
  }
  std::unique_ptr<ExportFile> file;
  if (path) {
    file = std::make_unique<ExportFile>(*path, L"Could not create the text file");
    // The byte order mark of little-endian UTF-16, matching the low-byte-first order in which the
    // units are written below.
    static const uint8_t kBom[] = {0xFF, 0xFE};
    file->Write(kBom, 2, L"Could not create the text file");
  }
  try {
    std::wstring collected;
    bool found = false;
    for (size_t i = 0; i < sources_.size(); ++i) {
      CComQIPtr<IHVPage> page(sources_[i].page);
      if (!page) RaiseIfFailed(E_POINTER);
      CComPtr<IDispatch> textObject;
      RaiseIfFailed(page->get_Text(&textObject));
      std::wstring text;
      if (textObject) {
        CComQIPtr<IHVText> pageText(textObject);
        if (!pageText) RaiseIfFailed(E_POINTER);
        CComBSTR value;
        RaiseIfFailed(pageText->get_Text(&value));
        text = TextOf(value);
      }
      // Tested before blanking, so a page whose text is blacked out entirely still counts as
      // having text.
      if (!text.empty()) found = true;
      if (!text.empty() && blackoutRedactions_) BlankBlackouts(page, text);
      // Form feeds separate pages and none follows the last. Pages without text get theirs too, so
      // positions hold: "A", an empty page and "C" give "A\f\fC".
      if (i + 1 < sources_.size()) text += L'\f';
      if (file) {
        std::u16string units;
        for (wchar_t c : text) {
          uint32_t cp = uint32_t(c);
          // Where wchar_t is wider than 16 bits, a character beyond 0xFFFF is split into a
          // surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00. With a
          // 16-bit wchar_t the pairs are already in the text and pass through unit by unit.
          if (cp > 0xFFFF) {
            cp -= 0x10000;
            units += char16_t(0xD800 + (cp >> 10));
            units += char16_t(0xDC00 + (cp & 0x3FF));
          } else {
            units += char16_t(cp);
          }
        }
        std::vector<uint8_t> bytes;
        bytes.reserve(units.size() * 2);
        for (char16_t u : units) bytes.push_back(uint8_t(u)), bytes.push_back(uint8_t(u >> 8));
        file->Write(bytes.data(), bytes.size(), L"There was an error writing to the text file");
      } else {
        collected += text;
      }
    }
    // Known only after the last page, when a file already holds the byte order mark and any form
    // feeds. The raise makes ExportFile delete it.
    if (!found) RaiseMessageError(kMsgNoTextData);
    if (file) {
      file->Close();
      // Has to stay the last step, since any exception before it must still remove the file.
      file->Keep();
    } else {
      // Frees whatever the caller's variant held before it is overwritten.
      VariantClear(result);
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocStringLen(collected.data(), UINT(collected.size()));
    }
  } catch (...) {
    Log(kLogCritical, FailureCode(std::current_exception()),
        L"There was an error exporting the text file. The partially written file will be deleted.");
    throw;
  }
}

void CDocumentExporter::ExportElectronicFile(const std::wstring* path, VARIANT* result) {
  if (!path && !result) {
    Log(kLogCritical, 0, L"No filename was specified for exporting the electronic file");
    throw _com_error(E_INVALIDARG);
  }
  CComQIPtr<IHVDocument> document(document_);
  if (!document) throw _com_error(E_POINTER);
  CComPtr<IDispatch> fileObject;
  RaiseIfFailed(document->get_ElectFile(&fileObject));
  CComQIPtr<IHVElectFile> elect(fileObject);
  if (!elect) throw _com_error(E_POINTER);
  VARIANT_BOOL empty = VARIANT_FALSE;
  RaiseIfFailed(elect->get_IsEmpty(&empty));
  // Checked before the file is created, so a document without an electronic file leaves nothing on
  // disk.
  if (empty) {
    Log(kLogDebug, 0, L"This document does not contain an electronic file");
    RaiseWithDescription(MessageHresult(kMsgNoDataAvailable), LoadMessage(kMsgNoDataAvailable));
  }
  std::unique_ptr<ExportFile> file;
  if (path) file = std::make_unique<ExportFile>(*path, L"Could not create the electronic file");
  try {
    CComPtr<IDispatch> streamObject;
    RaiseIfFailed(elect->get_ReadStream(&streamObject));
    CComQIPtr<IHVElectFileReadStream> stream(streamObject);
    if (!stream) throw _com_error(E_POINTER);
    RaiseIfFailed(stream->Open());
    // Pieces are read until the stream has no more: the size the
    // repository reported beforehand does not decide how much is copied,
    // so a short piece never cuts the file.
    std::vector<uint8_t> collected;
    for (;;) {
      CComVariant piece;
      RaiseIfFailed(stream->ReadData(kElectFilePiece, &piece));
      std::vector<uint8_t> bytes = ByteArrayOf(piece);
      if (bytes.empty()) break;
      if (file) {
        // A file receives each piece at once, so memory use stays at about one piece; only an
        // export to memory collects the whole content.
        file->Write(bytes.data(), bytes.size(), L"There was an error writing to the electronic file");
      } else {
        collected.insert(collected.end(), bytes.begin(), bytes.end());
      }
    }
    RaiseIfFailed(stream->Close());
    if (file) {
      file->Close();
      file->Keep();
    } else if (HRESULT hr = MakeByteArray(collected.data(), collected.size(), result); FAILED(hr)) {
      Log(kLogCritical, kMsgOutOfMemory, L"Failed to allocate memory for the electronic file");
      RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
    }
  } catch (const std::bad_alloc&) {
    Log(kLogCritical, kMsgOutOfMemory, L"Failed to allocate memory for the electronic file");
    // An exception thrown in a handler is not caught by the handlers beside it, so this failure is
    // logged once and skips the general one below.
    RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
  } catch (...) {
    // `file` was declared outside the try block, so it still exists here and can choose the
    // message. Its destructor deletes the unfinished file once the rethrown exception leaves the
    // function.
    Log(kLogCritical, FailureCode(std::current_exception()),
        file ? L"There was an error exporting the electronic file. The partially written file will be deleted."
             : L"There was an error exporting the electronic file.");
    throw;
  }
}

}  // namespace pagemill
