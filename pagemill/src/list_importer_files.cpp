// The list importer's content: entry lines (page images, page text, word
// locations, rotation), ELECTRONIC lines and BRIEFCASE lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "document_importer.h"
#include "errors.h"
#include "globalmem.h"
#include "hvfile/file_path.h"
#include "import_values.h"
#include "list_importer.h"
#include "list_importer_steps.h"
#include "log.h"
#include "oaidl_typeinfo.h"
#include "page_text_writer.h"
#include "rasterkit.h"

namespace pagemill {

namespace {

// Page formats handed to the imaging library: ImportImagePages picks kGroup4 for 1-bit images and
// kTiffJpeg for every other depth.
constexpr int32_t kGroup4 = 28;
constexpr int32_t kTiffJpeg = 30;
constexpr int kPageQuality = 50;
// ILImportFiles reports image results above this limit as kMsgUnknownImageFormat, which also makes
// it try the file as page text.
constexpr int32_t kImageCodeLimit = 10000000;

std::wstring Formatted(const wchar_t* format, const std::wstring& path) {
  return FormatText(format, path.c_str());
}

CComPtr<IHVDocumentPages> PagesOf(IHVDocument* document) {
  // The page helpers raise on failure instead of returning a code, so they must run inside CodeOf,
  // which turns the failure into a result code for the caller.
  if (!document) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> pagesObject;
  RaiseIfFailed(document->get_Pages(&pagesObject));
  CComQIPtr<IHVDocumentPages> pages(pagesObject);
  if (!pages) RaiseIfFailed(E_NOINTERFACE);
  return CComPtr<IHVDocumentPages>(pages.p);
}

CComPtr<IHVPage> PageAt(IHVDocumentPages* pages, LONG index) {
  CComPtr<IDispatch> pageObject;
  // The index is 1-based: callers holding a 0-based page position add 1 before they call.
  RaiseIfFailed(pages->get_Item(index, &pageObject));
  CComQIPtr<IHVPage> page(pageObject);
  if (!page) RaiseIfFailed(E_NOINTERFACE);
  return CComPtr<IHVPage>(page.p);
}

CComPtr<IHVImage> ImageOf(IHVPage* page) {
  CComPtr<IDispatch> imageObject;
  RaiseIfFailed(page->get_Image(&imageObject));
  CComQIPtr<IHVImage> image(imageObject);
  if (!image) RaiseIfFailed(E_NOINTERFACE);
  return CComPtr<IHVImage>(image.p);
}

// An encoded page in the imaging library's memory.
struct EncodedPage {
  HVImageHandle handle = 0;
  // Set once HVImage_Create has succeeded, so that the destructor does not destroy a handle that
  // was never made.
  bool created = false;
  HGLOBAL memory = nullptr;
  const uint8_t* bytes = nullptr;
  int size = 0;
  // Undoes just the steps Encode reached, in reverse: the memory is unlocked before it is freed,
  // and the image handle goes last.
  ~EncodedPage() {
    if (bytes) GlobalUnlock(memory);
    if (memory) HVImage_DeallocMem(memory);
    if (created) HVImage_Destroy(handle);
  }
  // 0, or the imaging library's result.
  int Encode(const std::wstring& path, int page, int32_t format) {
    // Each step returns the library's result at the first failure; whatever was acquired by then
    // is left to the destructor.
    int r = HVImage_Create(&handle);
    if (r != 0) return r;
    created = true;
    if ((r = HVImage_ReadFile(handle, path.c_str(), page)) != 0) return r;
    if ((r = HVImage_WriteAllocMem(handle, &memory, &size, HVImageFormat(format), kPageQuality)) != 0) return r;
    // The bytes point into the locked block, so they are valid only as long as this object lives.
    bytes = static_cast<const uint8_t*>(GlobalLock(memory));
    return bytes ? 0 : int(kMsgOutOfMemory);
  }
};

// The end of one page's rectangles in a location file.
bool IsPageEnd(const uint8_t* r) {
  static const uint8_t kEnd[8] = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
  return std::equal(r, r + 8, kEnd);
}

// The most rectangles one page takes (a page of text holds fewer words).
constexpr size_t kMostPageWords = 29001;

// The rectangles of one page's words from an open location file: the
// records up to the page's end record (consumed) or the end of the file.
std::vector<HVRectStruct> PageRectangles(std::FILE* file) {
  std::vector<HVRectStruct> out;
  uint8_t r[8];
  // A record cut short by the end of the file ends the page like an end record does, and its bytes
  // are dropped.
  while (std::fread(r, 1, 8, file) == 8 && !IsPageEnd(r)) {
    // Records beyond the limit are still read but not kept: stopping here would leave the file in
    // the middle of this page, and the next page would get the rest of its words.
    if (out.size() == kMostPageWords) continue;
    // Four unsigned 16-bit values, low byte first: the bytes 0x2C 0x01 give 0x012C, which is 300.
    LONG left = r[0] | (r[1] << 8), top = r[2] | (r[3] << 8), width = r[4] | (r[5] << 8),
         height = r[6] | (r[7] << 8);
    HVRectStruct rect{};
    rect.Left = left;
    rect.Top = top;
    // The file holds width and height, the repository wants edges: left 100 with width 50 becomes
    // right 150.
    rect.Right = left + width;
    rect.Bottom = top + height;
    out.push_back(rect);
  }
  return out;
}

void StoreRectangles(IHVPage* page, const std::vector<HVRectStruct>& rects) {
  // With no rectangles the page's word locations are left as they stand rather than replaced by an
  // empty set.
  if (rects.empty()) return;
  CComPtr<IDispatch> locationsObject;
  RaiseIfFailed(page->get_WordLocations(&locationsObject));
  CComQIPtr<IHVWordLocations> locations(locationsObject);
  if (!locations) RaiseIfFailed(E_NOINTERFACE);
  SAFEARRAYBOUND bound{ULONG(rects.size()), 0};
  // An array of VT_RECORD needs the record description of HVRectStruct, which tells the array its
  // element size and layout.
  SAFEARRAY* array =
      SafeArrayCreateEx(VT_RECORD, 1, &bound, hv::idl::RecordInfoOf(hv::idl::Described<HVRectStruct>::desc));
  if (!array) RaiseIfFailed(E_OUTOFMEMORY);
  // Frees the array on every way out, including the raises below.
  struct Destroy {
    SAFEARRAY* array;
    ~Destroy() { SafeArrayDestroy(array); }
  } destroy{array};
  void* data = nullptr;
  RaiseIfFailed(SafeArrayAccessData(array, &data));
  std::copy(rects.begin(), rects.end(), static_cast<HVRectStruct*>(data));
  // The array must be unlocked before it is handed on and destroyed, since a locked SAFEARRAY
  // cannot be destroyed.
  SafeArrayUnaccessData(array);
  RaiseIfFailed(locations->put_AllLocations(array));
  RaiseIfFailed(locations->Update());
}

// The document's pages from a position on, as the page text writer fills
// them, counted: the pages that stand there take the text, the others are
// made.
class CountedTextPages : public PageTextTarget {
 public:
  CountedTextPages(IHVDocumentPages* pages, int32_t position) : pages_(pages), position_(position) {}
  bool PlacesPages() const override { return true; }
  bool OpenPage() override {
    // position_ is passed by address and kept between pages, unlike in ImportImagePages, which
    // works out the position anew for each page.
    CComPtr<IHVPage> page = TargetPage(pages_, &position_, IMPORT_PAGE_ACTION_OVERWRITE);
    if (!page) RaiseIfFailed(E_POINTER);
    CComPtr<IDispatch> textObject, streamObject;
    RaiseIfFailed(page->get_Text(&textObject));
    CComQIPtr<IHVText> text(textObject);
    if (!text) RaiseIfFailed(E_NOINTERFACE);
    RaiseIfFailed(text->get_WriteStream(&streamObject));
    CComQIPtr<IHVTextWriteStream> stream(streamObject);
    if (!stream) RaiseIfFailed(E_NOINTERFACE);
    RaiseIfFailed(stream->Open(-1));
    // Kept and counted only after Open has succeeded, so IsOpen means a stream that takes bytes
    // and Opened leaves out pages that failed to open.
    stream_ = stream;
    ++opened_;
    return true;
  }
  bool IsOpen() const override { return stream_ != nullptr; }
  void Write(const uint8_t* bytes, size_t count) override {
    CComQIPtr<IHVWriteStream> stream(stream_);
    if (WriteStreamChunks(stream, bytes, count) != 0) RaiseMessage(kMsgOutOfMemory);
  }
  void ClosePage() override {
    // Closing with no page open does nothing.
    if (!stream_) return;
    CComPtr<IHVTextWriteStream> stream;
    // The stream is taken out of the member before Close, so if Close fails the page no longer
    // counts as open and is not closed a second time.
    stream.Attach(stream_.Detach());
    RaiseIfFailed(stream->Close());
  }
  int32_t Opened() const { return opened_; }

 private:
  CComPtr<IHVDocumentPages> pages_;
  CComPtr<IHVTextWriteStream> stream_;
  int32_t position_;
  int32_t opened_ = 0;
};

}  // namespace

void CListImporter::DeleteImportedFile(const std::wstring& path) {
  // Only files that came with the list: a list cannot have the importer
  // delete files elsewhere.
  if (!autoDelete_ || !PathIsInside(path, ResolveListPath(std::wstring(), listFolder_))) return;
  ::unlink(hv::FileSystemPath(path.c_str()).c_str());
}

// ---- entry lines ----

int CListImporter::ILImportFiles(Run& run, const std::wstring& line) {
  // The fields of an entry line are, in order, image file, text file, rotation and location file.
  // Images go in first, text is then laid over the same pages, rotation comes last. Returns 0, or
  // 5 after adding the error and setting failed_.
  int32_t error = 0, imagePages = 0, textPages = 0;
  bool imported = false;
  int32_t at = 0;
  std::wstring imagePath;
  std::wstring first = NextListField(line, &at);
  // An empty first field skips the images, so a line can bring page text alone.
  if (!first.empty()) {
    imagePath = ResolveListPath(listFolder_, first);
    if (!IsReadableFile(imagePath)) {
      LogImportEvent(L"ILImportFiles", Formatted(L"Unable to open file: %ls", imagePath).c_str(), 0);
      error = kMsgErrorOpeningFile;
    } else if (LowerExtensionOf(imagePath) == L"txt") {
      LogImportEvent(L"Image file error", imagePath.c_str(), kMsgUnknownImageFormat);
      // Not final: this code sends the file to the text branch below, which clears the error if
      // the text goes in.
      error = kMsgUnknownImageFormat;
    } else {
      int r = ImportImagePages(run.pagePosition, imagePath, &imagePages);
      if (r == 0) {
        pagesImported_ = true;
        // Deleted only once its pages are stored; after a failure the file stays where it is.
        DeleteImportedFile(imagePath);
        imported = true;
      } else {
        LogImportEvent(L"Image file error", imagePath.c_str(), r);
        error = r > kImageCodeLimit ? int32_t(kMsgUnknownImageFormat) : r;
      }
    }
  }
  std::wstring second;
  bool readSecond = false;
  // When the first file is to be tried as text there is no second file to read: the next field is
  // then taken as the rotation and the one after it as the location file.
  if (MoreListFields(line, at) && error != kMsgUnknownImageFormat) {
    second = NextListField(line, &at);
    readSecond = true;
  }
  int32_t rotation = 0;
  if (MoreListFields(line, at)) rotation = RotationOf(NextListField(line, &at));
  // Text is read when a text file is named and nothing has failed yet, or when the first file
  // turned out not to be an image. An image that failed for another reason ends the line without
  // its text.
  if ((!second.empty() && error == 0) || error == kMsgUnknownImageFormat) {
    std::wstring textPath = (!readSecond || second.empty()) ? imagePath : ResolveListPath(listFolder_, second);
    std::wstring locationPath;
    if (MoreListFields(line, at)) {
      locationPath = NextListField(line, &at);
      if (!locationPath.empty()) locationPath = ResolveListPath(listFolder_, locationPath);
    }
    if (!IsReadableFile(textPath)) {
      LogImportEvent(L"ILImportFiles", Formatted(L"Unable to open text file: %ls", textPath).c_str(), 0);
    } else {
      int r = ImportTextPages(textPath, run.pagePosition, locationPath, &textPages);
      if (r == 0) {
        pagesImported_ = true;
        DeleteImportedFile(textPath);
        imported = true;
        // Clears the unknown image format left by a first file that has now gone in as text.
        error = 0;
      } else {
        LogImportEvent(L"Text file error", textPath.c_str(), r);
        error = r;
      }
    }
  }
  // Text shares the pages of the images, so the larger count is what the line added: 3 image pages
  // with 2 text pages make 3, 2 with 5 make 5.
  int32_t added = std::max(imagePages, textPages);
  if (error == 0 && rotation != 0) {
    error = CodeOf([&] {
      CComPtr<IHVDocumentPages> pages = PagesOf(document_);
      for (int32_t i = 0; i < added; ++i) {
        // pagePosition still holds the count before this line, so with 4 pages there and 2 added,
        // pages 5 and 6 are rotated.
        CComPtr<IHVImage> image = ImageOf(PageAt(pages, run.pagePosition + i + 1));
        RaiseIfFailed(image->put_Rotation(Rotation_Amount(rotation)));
        RaiseIfFailed(image->Update());
      }
    });
  }
  // Moved on only now, because images, text and rotation all start from the old position. It moves
  // even if a later step failed, since pages of this line are already in the document.
  if (imported) run.pagePosition += added;
  if (error != 0) {
    AddErrorCode(error);
    failed_ = true;
    return 5;
  }
  return 0;
}

int CListImporter::ImportImagePages(int32_t first, const std::wstring& path, int32_t* count) {
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  int pages = 0;
  if (HVImage_GetFileInfo(path.c_str(), &info, &pages) != 0) return kMsgSourceNotFound;
  // The format is chosen once from the file's header information and then used for all its pages.
  int32_t format = info.biBitCount == 1 ? kGroup4 : kTiffJpeg;
  *count = pages;
  int32_t result = 0;
  CComPtr<IHVDocumentPages> documentPages;
  if (int32_t code = CodeOf([&] { documentPages = PagesOf(document_); }); code != 0) return code;
  // Library pages count from 0. The loop stops at the first page that fails to store, or when the
  // import has been marked as failed.
  for (int i = 0; i < pages && result == 0 && !failed_; ++i) {
    // Made inside the loop, so each page's image and memory are released before the next one is
    // read.
    EncodedPage page;
    if (int r = page.Encode(path, i, format); r != 0) {
      // A page that cannot be read fails the line: a document must not
      // come out shorter than its file without anyone knowing.
      AddErrorLine(FormatText(L"Page %d of '%ls' could not be read.", i + 1, path.c_str()), r);
      return kMsgDisplayEngineError;
    }
    int32_t code = CodeOf([&] {
      // From 0-based to 1-based: with first 3, the file's first page goes to position 4.
      int32_t position = first + i + 1;
      CComPtr<IHVPage> target = TargetPage(documentPages, &position, IMPORT_PAGE_ACTION_OVERWRITE);
      if (!target) RaiseIfFailed(E_POINTER);
      CComPtr<IHVImage> image = ImageOf(target);
      CComPtr<IDispatch> streamObject;
      RaiseIfFailed(image->get_WriteStream(&streamObject));
      // One object through two interfaces: the image stream opens and closes, the general write
      // stream takes the bytes.
      CComQIPtr<IHVImageWriteStream> stream(streamObject);
      CComQIPtr<IHVWriteStream> writer(streamObject);
      if (!stream) RaiseIfFailed(E_NOINTERFACE);
      RaiseIfFailed(stream->Open(LONGLONG(page.size)));
      if (WriteStreamChunks(writer, page.bytes, size_t(page.size)) != 0) RaiseMessage(kMsgOutOfMemory);
      RaiseIfFailed(stream->Close());
      // Resets the rotation, so an overwritten page does not keep the old one; ILImportFiles sets
      // the line's own rotation afterwards.
      RaiseIfFailed(image->put_Rotation(Rotation_Amount(0)));
      RaiseIfFailed(image->Update());
    });
    // The repository's own code is replaced here, so the caller sees one code for any page that
    // could not be stored.
    if (code != 0) result = kMsgDisplayEngineError;
  }
  return result;
}

// `first` is the 0-based index of the first text page: pages that stand
// there already (the images of the same line) take the text, the others
// are made.
int CListImporter::ImportTextPages(const std::wstring& textPath, int32_t first, const std::wstring& locationPath,
                                   int32_t* written) {
  // A location file that cannot be opened is logged and left out; the text is imported without it.
  std::FILE* locations = nullptr;
  if (!locationPath.empty()) {
    locations = std::fopen(hv::FileSystemPath(locationPath.c_str()).c_str(), "rb");
    if (!locations) {
      LogImportEvent(L"ImportLocFile", Formatted(L"Unable to open loc file: %ls", locationPath).c_str(),
                     kMsgErrorOpeningFile);
    }
  }
  // Holds the pointer by reference: when the file is closed early for deletion and the pointer set
  // to null, it is not closed again.
  struct Close {
    std::FILE*& file;
    ~Close() {
      if (file) std::fclose(file);
    }
  } close{locations};
  std::FILE* text = std::fopen(hv::FileSystemPath(textPath.c_str()).c_str(), "rb");
  if (!text) return errno == ENOENT ? int32_t(kMsgPathNotFound) : int32_t(kMsgErrorOpeningFile);
  struct CloseText {
    std::FILE* file;
    ~CloseText() { std::fclose(file); }
  } closeText{text};
  int32_t code = CodeOf([&] {
    CComPtr<IHVDocumentPages> pages = PagesOf(document_);
    auto target = std::make_unique<CountedTextPages>(pages, first + 1);
    // The writer takes ownership of the target, so this plain pointer is good only while the
    // writer lives; the count is read before the block ends.
    CountedTextPages* counted = target.get();
    {
      PageTextWriter writer(std::move(target), importBreak_);
      // A byte-order mark makes the file UTF-16 in its order; any other
      // file is single-byte text, each byte the character of its code.
      int a = std::fgetc(text), b = a == EOF ? EOF : std::fgetc(text);
      // 1 is low byte first, 2 is high byte first, 0 is no mark.
      int order = (a == 0xFF && b == 0xFE) ? 1 : (a == 0xFE && b == 0xFF) ? 2 : 0;
      if (order == 0) {
        // Without a mark the two bytes already read are text and must go in first. In a file of
        // one byte b is EOF and is skipped, in an empty file both are.
        for (int c : {a, b}) {
          if (c != EOF) writer.AddWideChar(char16_t(c));
        }
      }
      for (;;) {
        int c = std::fgetc(text);
        if (c == EOF) break;
        if (order != 0) {
          int d = std::fgetc(text);
          // An odd byte at the end of a UTF-16 file is half a character and is dropped.
          if (d == EOF) break;
          // The bytes 0x41 0x00 give 0x0041 in order 1, and 0x00 0x41 give the same in order 2.
          c = order == 1 ? (c | (d << 8)) : ((c << 8) | d);
        }
        writer.AddWideChar(char16_t(c));
      }
      // fgetc answers EOF for a read error too, so without this check a text broken off halfway
      // would pass as complete.
      if (std::ferror(text)) throw int32_t(kMsgErrorOpeningFile);
      // Ends the last page before the pages are counted.
      writer.EndPage();
      *written = counted->Opened();
    }
    if (!locations) return;
    // The location file has one block of rectangles per page, in page order, so the pages must be
    // walked in the same order without skipping.
    for (int32_t i = 0; i < *written; ++i) {
      CComPtr<IHVPage> page = PageAt(pages, first + i + 1);
      // The block is read before it is stored, so a page whose rectangles are refused still uses
      // up its own block and later pages stay matched. The failure is logged and the text import
      // goes on.
      int32_t stored = CodeOf([&] { StoreRectangles(page, PageRectangles(locations)); });
      if (stored != 0) LogImportEvent(L"Text/Location file error", locationPath.c_str(), stored);
    }
  });
  if (locations && autoDelete_) {
    std::fclose(locations);
    locations = nullptr;
    DeleteImportedFile(locationPath);
  }
  return code;
}

// ---- ELECTRONIC lines ----

namespace {
// The next token of `text` from *at between the delimiters "," and ")"
// (delimiters before it skipped).
std::wstring NextToken(const std::wstring& text, int32_t* at) {
  // Runs of delimiters count as one, so no empty token comes back from between two commas. From
  // "tif,image/tiff" the first call gives "tif" and leaves *at at 4, the second gives
  // "image/tiff".
  size_t p = text.find_first_not_of(L",)", size_t(*at));
  if (p == std::wstring::npos) {
    *at = int32_t(text.size());
    return std::wstring();
  }
  size_t end = text.find_first_of(L",)", p);
  if (end == std::wstring::npos) end = text.size();
  *at = int32_t(std::min(end + 1, text.size()));
  return text.substr(p, end - p);
}

std::wstring MimeTypeOfExtension(const std::wstring& extension) {
  std::wstring mime;
  if (extension.empty()) return mime;
  // GetMimeType takes a file name, so one is made up around the extension: "pdf" and ".pdf" both
  // become "file.pdf".
  std::wstring name = extension[0] == L'.' ? L"file" + extension : L"file." + extension;
  // An extension without a known type gives an empty string, not an error.
  if (CDocumentImporter::GetMimeType(name.c_str(), &mime) != ERROR_SUCCESS) return std::wstring();
  if (mime.size() > 127) mime.resize(127);
  return mime;
}
}  // namespace

int CListImporter::ParseElectronicLine(const std::wstring& line, std::wstring* file, std::wstring* name,
                                       std::wstring* extension, std::wstring* mime) {
  // Reads file, name, extension and MIME type in that order with one running position, and fills
  // in what the line leaves out. Returns 1, with the outputs untouched, when the parentheses are
  // missing or empty.
  std::wstring args = ExtractParenthesized(line);
  if (args.empty()) return 1;
  int32_t at = 0;
  *file = TrimListValue(NextListField(args, &at));
  LogImportEvent(L"ELECTRONICFILE", file->c_str(), 0);
  name->clear();
  if (MoreListFields(args, at)) {
    while (size_t(at) < args.size() && args[size_t(at)] == L' ') ++at;
    *name = NextListField(args, &at);
  }
  // A document without a name of its own takes the title of its file.
  if (name->empty()) *name = FileTitleOf(*file);
  *name = TrimListValue(*name);
  LogImportEvent(L"DOCUMENTNAME", name->c_str(), 0);
  extension->clear();
  if (MoreListFields(args, at)) *extension = NextToken(args, &at);
  // Must be settled before the MIME type, which is looked up from the extension when the line
  // gives none.
  if (TrimListValue(*extension).empty()) *extension = LowerExtensionOf(*file);
  *extension = TrimListValue(*extension);
  LogImportEvent(L"EXTENSION", extension->c_str(), 0);
  mime->clear();
  if (MoreListFields(args, at)) *mime = NextToken(args, &at);
  if (TrimListValue(*mime).empty()) *mime = MimeTypeOfExtension(*extension);
  *mime = TrimListValue(*mime);
  LogImportEvent(L"MIMETYPE", mime->c_str(), 0);
  return 0;
}

int CListImporter::StoreElectronicFile(const std::wstring& file, const std::wstring& mime,
                                       const std::wstring& extension) {
  // No file named counts as success with nothing stored.
  if (file.empty()) return 0;
  std::wstring path = ResolveListPath(listFolder_, file);
  int32_t code = CodeOf([&] {
    if (!document_) RaiseIfFailed(E_POINTER);
    CComPtr<IDispatch> fileObject, streamObject;
    RaiseIfFailed(document_->get_ElectFile(&fileObject));
    CComQIPtr<IHVElectFile> electronic(fileObject);
    if (!electronic) RaiseIfFailed(E_NOINTERFACE);
    // The write lock is taken before the extension and type are changed.
    RaiseIfFailed(electronic->LockObject(LOCK_TYPE_WRITE));
    RaiseIfFailed(electronic->put_Extension(CComBSTR(extension.c_str())));
    RaiseIfFailed(electronic->put_MimeType(CComBSTR(mime.c_str())));
    // Extension and type are saved first, then the content is written through its own stream.
    RaiseIfFailed(electronic->Update());
    RaiseIfFailed(electronic->get_WriteStream(&streamObject));
    CComQIPtr<IHVElectFileWriteStream> stream(streamObject);
    if (!stream) RaiseIfFailed(E_NOINTERFACE);
    RaiseIfFailed(stream->Import(CComBSTR(path.c_str())));
  });
  if (code == 0) return 0;
  AddErrorCode(code);
  failed_ = true;
  LogImportEvent(L"Image file error", path.c_str(), code);
  return 5;
}

// ---- BRIEFCASE lines ----

// The repository client's briefcase importer asks for what it needs next
// (bytes, a seek, the position, a choice of templates, a pause) until it is
// finished; the package is read from its file as asked.
int CListImporter::BriefcaseStep(const std::wstring& line) {
  std::wstring argument = ExtractParenthesized(line);
  int32_t at = 0;
  std::wstring path = ResolveListPath(listFolder_, NextListField(argument, &at));
  int fd = ::open(hv::FileSystemPath(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<LONG> warnings;
  int32_t code = 0;
  if (fd < 0) {
    code = kMsgErrorOpeningFile;
  } else {
    code = CodeOf([&] {
      struct stat st {};
      // Only a regular file has a size that the reads below can be held to.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw int32_t(kMsgUnknownError);
      // The volume found here stays in volume_ for the steps that follow.
      if (!volume_) volume_ = TargetVolume();
      if (!folder_) RaiseIfFailed(E_POINTER);
      CComPtr<IDispatch> importerObject, requestObject;
      CComQIPtr<IDispatch> volumeObject(volume_);
      RaiseIfFailed(folder_->ImportBriefcase(volumeObject, &importerObject));
      CComQIPtr<IHVBriefcaseImporter> importer(importerObject);
      if (!importer) RaiseIfFailed(E_NOINTERFACE);
      // The place in the package as reported to the importer, kept in step with each read and
      // seek.
      uint64_t position = 0;
      RaiseIfFailed(importer->Start(&requestObject));
      // Every answer to the importer brings the next request in requestObject; the loop ends with
      // the finished request or with a raise.
      for (;;) {
        CComQIPtr<IHVBriefcaseRequest> request(requestObject);
        if (!request) RaiseIfFailed(E_POINTER);
        // request holds its own reference, so the pointer can be emptied here to receive the next
        // request.
        requestObject.Release();
        Briefcase_Request_Type type{};
        RaiseIfFailed(request->get_Type(&type));
        LONG last = 0;
        RaiseIfFailed(importer->get_LastError(&last));
        // Warnings are gathered and do not stop the import; they are written out after the loop.
        if (last != 0) warnings.push_back(last);
        if (type == BRIEFCASE_REQUEST_DATA) {
          LONG wanted = 0;
          RaiseIfFailed(request->get_DataAmount(&wanted));
          // At most what the package still holds, not what the request
          // asks for.
          off_t here = ::lseek(fd, 0, SEEK_CUR);
          uint64_t left = here < 0 || here > st.st_size ? 0 : uint64_t(st.st_size - here);
          // With 65536 bytes wanted and 1000 left, n is 1000; a negative amount gives 0.
          size_t n = size_t(std::min<uint64_t>(uint64_t(std::max<LONG>(wanted, 0)), left));
          SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(n));
          if (!array) throw int32_t(kMsgOutOfMemory);
          // The variant owns the array from here on and frees it when a later step raises.
          CComVariant bytes;
          bytes.vt = VT_ARRAY | VT_UI1;
          bytes.parray = array;
          void* data = nullptr;
          RaiseIfFailed(SafeArrayAccessData(array, &data));
          ssize_t got = n ? ::read(fd, data, n) : 0;
          SafeArrayUnaccessData(array);
          if (got < 0) throw int32_t(kMsgUnknownError);
          // After a short read the array is cut to the bytes that arrived, so the importer is not
          // given zeros as package data. It must be unlocked before it can be resized.
          if (size_t(got) < n) {
            SAFEARRAYBOUND bound{ULONG(got), 0};
            RaiseIfFailed(SafeArrayRedim(array, &bound));
          }
          position += uint64_t(got);
          RaiseIfFailed(importer->WriteData(bytes, &requestObject));
        } else if (type == BRIEFCASE_REQUEST_SEEK) {
          LONGLONG offset = 0;
          Seek_Origin origin{};
          RaiseIfFailed(request->get_SeekOffset(&offset));
          RaiseIfFailed(request->get_SeekOrigin(&origin));
          // Any origin other than start or end counts from the current position.
          int whence = origin == SEEK_ORIGIN_SET ? SEEK_SET : origin == SEEK_ORIGIN_END ? SEEK_END : SEEK_CUR;
          // The low 32 bits, as a signed distance.
          off_t moved = ::lseek(fd, off_t(int32_t(uint32_t(uint64_t(offset)))), whence);
          if (moved < 0) throw int32_t(kMsgUnknownError);
          // lseek returns the offset from the start whatever the origin: 4 back from the end of
          // 100 bytes gives 96.
          position = uint64_t(moved);
          RaiseIfFailed(importer->FinishedSeek(&requestObject));
        } else if (type == BRIEFCASE_REQUEST_TELL_POSITION) {
          RaiseIfFailed(importer->TellLocation(LONGLONG(position), &requestObject));
        } else if (type == BRIEFCASE_REQUEST_MATCH_TEMPLATES) {
          CComPtr<IDispatch> templatesObject;
          RaiseIfFailed(request->get_MatchTemplates(&templatesObject));
          CComQIPtr<IHVCollection> templates(templatesObject);
          LONG n = 0;
          if (templates) RaiseIfFailed(templates->get_Count(&n));
          // The client's collections count from 1.
          for (LONG i = 1; i <= n; ++i) {
            CComVariant item;
            RaiseIfFailed(templates->get_Item(i, &item));
            CComQIPtr<IHVBriefcaseTemplate> member(item.vt == VT_DISPATCH ? item.pdispVal : nullptr);
            if (!member) continue;
            CComPtr<IDispatch> match, validObject;
            RaiseIfFailed(member->get_MatchTemplate(&match));
            // A template that already has its match keeps it.
            if (match && CComQIPtr<IHVTemplate>(match)) continue;
            RaiseIfFailed(member->get_ValidMatches(&validObject));
            CComQIPtr<IHVCollection> valid(validObject);
            LONG count = 0;
            if (valid) RaiseIfFailed(valid->get_Count(&count));
            // With no valid match the template is left unmatched for the importer to deal with.
            if (count < 1) continue;
            // Nobody is asked to choose: the first valid match is taken.
            CComVariant first;
            RaiseIfFailed(valid->get_Item(1, &first));
            if (first.vt == VT_DISPATCH) RaiseIfFailed(member->put_MatchTemplate(first.pdispVal));
          }
          RaiseIfFailed(importer->SetMatchTemplates(&requestObject));
        } else if (type == BRIEFCASE_REQUEST_WAIT) {
          // Blocks the calling thread for a tenth of a second before reporting back.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          RaiseIfFailed(importer->FinishedWait(&requestObject));
        } else if (type == BRIEFCASE_REQUEST_FINISHED) {
          break;
        } else {
          // A request type not handled above ends the loop with the cancel code, which adds no
          // failure text below.
          throw int32_t(kMsgCancelled);
        }
      }
    });
    ::close(fd);
  }
  if (!warnings.empty()) {
    std::wstring text = LoadMessage(kMsgBriefcaseWarnings);
    // Shows the low 16 bits of each code: 0x80041389 appears as 5001.
    for (LONG w : warnings) text += FormatText(L"\n%u", unsigned(uint32_t(w) & 0xFFFFu));
    errors_ += text + L"\n";
  }
  // A failure is told through the error string alone: failed_ is not set here and the step returns
  // 0.
  if (code != 0 && code != int32_t(kMsgCancelled)) {
    errors_ += FormatText(LoadMessage(kMsgBriefcaseFailed).c_str(), code) + L"\n";
  }
  return 0;
}

}  // namespace pagemill
