/*
 * Cuts a stream of characters into lines and pages and stores them as page text. AddChar applies
 * the line and page rules, converts the character into the page's encoding and passes the bytes to
 * Append; a full buffer goes through FlushBuffer to the target, which opens the page on first use
 * and gets the byte-order mark first. The line, column and character counters are cleared by
 * EndPage. The destructor writes nothing, so a caller that adds text itself must finish with
 * EndPage or lose what is still buffered; ReadTextFile ends with that call.
 */
#include "page_text_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "import_values.h"
#include "hvfile/file_path.h"
#include "oleauto.h"
#include "winnls.h"

namespace pagemill {

namespace {


enum class CharKind { kOther, kCr, kLf, kSpace, kFormFeed };

// The lead bytes of the process's double-byte code page (none for a
// single-byte one).
bool IsAnsiLeadByte(uint8_t b) {
  switch (GetACP()) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    default: return false;
  }
}

// A UTF-16 unit counts as a control or space when its high byte is zero: the unit 0x0A0D is stored
// as 0D 0A in little-endian order and is still kOther. In ANSI and UTF-8 the first byte decides.
// count must be at least 1.
CharKind Classify(const uint8_t* bytes, size_t count, int32_t encoding) {
  int b = -1;
  switch (encoding) {
    case kEncodingAnsi:
    case kEncodingUtf8: b = bytes[0]; break;
    case kEncodingUtf16Le:
      if (count >= 2 && bytes[1] == 0) b = bytes[0];
      break;
    case kEncodingUtf16Be:
      if (count >= 2 && bytes[0] == 0) b = bytes[1];
      break;
    default: break;
  }
  switch (b) {
    case 0x0D: return CharKind::kCr;
    case 0x0A: return CharKind::kLf;
    case 0x20: return CharKind::kSpace;
    case 0x0C: return CharKind::kFormFeed;
    default: return CharKind::kOther;
  }
}

// The character converted into the page's encoding; `out` holds at least
// count bytes (and 2).
size_t ConvertChar(const uint8_t* bytes, size_t count, int32_t from, int32_t to, uint8_t* out) {
  if (from == to) {
    std::memcpy(out, bytes, count);
    return count;
  }
  // The byte that stands for an ASCII character in either UTF-16 order.
  uint8_t single = (from == kEncodingUtf16Be && count >= 2) ? bytes[1] : bytes[0];
  // Line breaks arrive here as little-endian CR and LF, so on an ANSI or UTF-8 page 0D 00 shrinks
  // to the single byte 0D.
  switch (to) {
    case kEncodingAnsi: out[0] = single; return 1;
    case kEncodingUtf16Be:
      if (from == kEncodingUtf16Le) {
        // The bytes change places within each unit, so a surrogate pair keeps its order: 3D D8 00
        // DE becomes D8 3D DE 00.
        for (size_t i = 0; i + 1 < count; i += 2) out[i] = bytes[i + 1], out[i + 1] = bytes[i];
        return count & ~size_t(1);
      }
      out[0] = 0;
      out[1] = (from == kEncodingAnsi || bytes[0] < 0x80) ? bytes[0] : 0;
      return 2;
    case kEncodingUtf8:
      if (bytes[0] < 0x80) {
        out[0] = single;
        return 1;
      }
      std::memset(out, 0, count);
      return count;
    default:
      // Little-endian pages take characters of their own encoding only
      // (a character of another switches the page over first).
      std::memcpy(out, bytes, count);
      return count;
  }
}

const uint8_t* MarkOf(int32_t encoding, size_t* length) {
  static const uint8_t kLe[] = {0xFF, 0xFE}, kBe[] = {0xFE, 0xFF}, kUtf8[] = {0xEF, 0xBB, 0xBF};
  switch (encoding) {
    case kEncodingUtf16Le: *length = 2; return kLe;
    case kEncodingUtf16Be: *length = 2; return kBe;
    case kEncodingUtf8: *length = 3; return kUtf8;
    default: *length = 0; return nullptr;
  }
}

CComPtr<IHVTextWriteStream> OpenTextStream(IHVPage* page) {
  if (!page) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> textObject;
  RaiseIfFailed(page->get_Text(&textObject));
  CComQIPtr<IHVText> text(textObject);
  if (!text) RaiseIfFailed(E_POINTER);
  CComPtr<IDispatch> streamObject;
  RaiseIfFailed(text->get_WriteStream(&streamObject));
  CComQIPtr<IHVTextWriteStream> stream(streamObject);
  if (!stream) RaiseIfFailed(E_POINTER);
  RaiseIfFailed(stream->Open(-1));
  return stream;
}

// The repository's pages: a collection whose next page TargetPage places,
// or one page whose text stream is open from the start.
class RepositoryTarget : public PageTextTarget {
 public:
  RepositoryTarget(IHVDocumentPages* pages, int32_t position, int32_t action)
      : pages_(pages), position_(position), action_(action) {}
  explicit RepositoryTarget(IHVPage* page) : stream_(OpenTextStream(page)) {}

  // A null pages_ marks the one-page form. OpenPage then refuses, so once ClosePage has run no
  // more text can be stored.
  bool PlacesPages() const override { return pages_ != nullptr; }
  bool OpenPage() override {
    if (!pages_) return false;
    CComPtr<IHVPage> page = TargetPage(pages_, &position_, action_);
    stream_ = OpenTextStream(page);
    return true;
  }
  bool IsOpen() const override { return stream_ != nullptr; }
  void Write(const uint8_t* bytes, size_t count) override {
    CComQIPtr<IHVWriteStream> stream(stream_);
    if (WriteStreamChunks(stream, bytes, count) != 0) RaiseMessage(kMsgOutOfMemory);
  }
  void ClosePage() override {
    if (!stream_) return;
    // The stream leaves stream_ before Close, so IsOpen is already false if Close fails and
    // raises. Detach and Attach pass on the one reference without counting it.
    CComPtr<IHVTextWriteStream> stream;
    stream.Attach(stream_.Detach());
    RaiseIfFailed(stream->Close());
  }

 private:
  CComPtr<IHVDocumentPages> pages_;
  int32_t position_ = 0;
  int32_t action_ = IMPORT_PAGE_ACTION_OVERWRITE;
  CComPtr<IHVTextWriteStream> stream_;
};

// A file read byte by byte through the C library's buffer.
class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool IsOpen() const { return file_ != nullptr; }
  // The file pointer is used unchecked, so IsOpen must be true first. The result is 0 to 255, or
  // EOF.
  int Next() { return std::getc(file_); }

 private:
  FILE* file_;
};

}  // namespace

int WriteStreamChunks(IHVWriteStream* stream, const uint8_t* bytes, size_t count) {
  // Decided before the stream is looked at, so a null stream with no bytes raises nothing.
  if (count == 0) return 0;
  if (!stream) RaiseIfFailed(E_POINTER);
  SAFEARRAY* array = nullptr;
  size_t arraySize = 0;
  int result = 0;
  for (size_t offset = 0; offset < count; offset += kStreamChunk) {
    size_t piece = std::min(kStreamChunk, count - offset);
    // The stream receives the whole array, so its size must match the piece. For 150,000 bytes the
    // pieces are 71,680, 71,680 and 6,640: the second reuses the first array, the third gets a new
    // one.
    if (!array || arraySize != piece) {
      if (array) SafeArrayDestroy(array);
      array = SafeArrayCreateVector(VT_UI1, 0, ULONG(piece));
      arraySize = piece;
      if (!array) {
        result = kChunkArrayFailed;
        break;
      }
    }
    void* data = nullptr;
    // A piece that cannot be filled is not skipped: the bytes after it
    // would close up over the gap.
    if (FAILED(SafeArrayAccessData(array, &data))) {
      result = kChunkArrayFailed;
      break;
    }
    std::memcpy(data, bytes + offset, piece);
    SafeArrayUnaccessData(array);
    VARIANT v;
    // The VARIANT borrows the array and is not cleared; clearing it would free an array that the
    // next piece may reuse and that is destroyed below.
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = array;
    HRESULT hr = stream->Write(v);
    if (FAILED(hr)) {
      // RaiseIfFailed leaves by an exception, past the cleanup at the end.
      SafeArrayDestroy(array);
      RaiseIfFailed(hr);
    }
  }
  if (array) SafeArrayDestroy(array);
  return result;
}

CComPtr<IHVPage> TargetPage(IHVDocumentPages* pages, int32_t* position, int32_t pageAction) {
  if (!pages) RaiseIfFailed(E_POINTER);
  LONG count = 0;
  RaiseIfFailed(pages->get_Count(&count));
  VARIANT_BOOL writable = VARIANT_FALSE;
  RaiseIfFailed(pages->get_IsWritable(&writable));
  if (!writable) RaiseIfFailed(pages->LockObject(LOCK_TYPE_WRITE));
  CComPtr<IDispatch> pageObject;
  // With three pages and position 2, overwrite takes page 2 and insert creates a page at 2. At
  // position 4, or with another action, a new page 4 is added at the end.
  if (pageAction == IMPORT_PAGE_ACTION_OVERWRITE && *position <= count) {
    RaiseIfFailed(pages->get_Item(*position, &pageObject));
  } else if (pageAction == IMPORT_PAGE_ACTION_INSERT && *position <= count) {
    RaiseIfFailed(pages->CreateNewPage(*position, &pageObject));
  } else {
    RaiseIfFailed(pages->CreateNewPage(count + 1, &pageObject));
  }
  RaiseIfFailed(pages->Update());
  // Moved on after the repository calls, so a failure in one of them leaves the position where it
  // was.
  ++*position;
  CComQIPtr<IHVPage> page(pageObject);
  return page;
}

PageTextWriter::PageTextWriter(IHVDocumentPages* pages, int32_t pageIndex, int32_t pageAction, int32_t linesPerPage)
    : target_(std::make_unique<RepositoryTarget>(pages, pageIndex, pageAction)), linesPerPage_(linesPerPage) {}

PageTextWriter::PageTextWriter(IHVPage* page) : target_(std::make_unique<RepositoryTarget>(page)) {}

PageTextWriter::PageTextWriter(std::unique_ptr<PageTextTarget> target, int32_t linesPerPage)
    : target_(std::move(target)), linesPerPage_(linesPerPage) {}

PageTextWriter::~PageTextWriter() = default;

void PageTextWriter::AddText(const wchar_t* text) {
  if (!text) return;
  for (; *text; ++text) {
    uint32_t c = uint32_t(*text);
    // A code point above 0xFFFF is split into surrogates: U+1F600 less 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00. The halves go in as two characters and count as two toward the
    // limits.
    if (c > 0xFFFF && c <= 0x10FFFF) {
      c -= 0x10000;
      AddWideChar(char16_t(0xD800 + (c >> 10)));
      AddWideChar(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      AddWideChar(char16_t(c));
    }
  }
}

void PageTextWriter::AddText(const char16_t* text, size_t length) {
  for (size_t i = 0; i < length && text[i]; ++i) AddWideChar(text[i]);
}

void PageTextWriter::AddWideChar(char16_t unit) {
  uint8_t bytes[2] = {uint8_t(unit & 0xFF), uint8_t(unit >> 8)};
  AddChar(bytes, 2, kEncodingUtf16Le);
}

void PageTextWriter::WriteLineBreak() {
  // While this is set AddChar skips the line and page rules; otherwise the CR below would start
  // another line break, without end.
  inLineBreak_ = true;
  AddWideChar(u'\r');
  AddWideChar(u'\n');
  inLineBreak_ = false;
  ++lines_;
  // Cleared last, because AddChar has counted the CR and LF in column_. Both stay in
  // pageCharacters_, so a break uses up two of the page's characters.
  column_ = 0;
}

void PageTextWriter::AddChar(const uint8_t* bytes, size_t count, int32_t encoding) {
  // Classify reads the first byte and the converted array holds four, so other counts are ignored.
  if (count == 0 || count > 4) return;
  if (encoding_ == kEncodingUtf16Le && encoding != kEncodingUtf16Le) encoding_ = encoding;
  if (!inLineBreak_) {
    CharKind kind = Classify(bytes, count, encoding);
    bool drop = false;
    bool separator = kind == CharKind::kCr || kind == CharKind::kLf || kind == CharKind::kSpace;
    // For a, CR, LF, b the CR writes the break and is dropped, the LF is dropped without a break,
    // and b starts the new line. Once 199 characters stand on a line, a letter moves to the next
    // line while a space is replaced by the break.
    if (kind == CharKind::kCr || (kind == CharKind::kLf && !lastWasCr_) || column_ > 198 ||
        (column_ >= 181 && kind == CharKind::kSpace)) {
      WriteLineBreak();
      drop = separator;
    }
    if (kind == CharKind::kLf && lastWasCr_) drop = true;
    if (target_->PlacesPages()) {
      // Tested after a break above has raised lines_, so the CR that ends the last allowed line
      // also ends the page.
      if (kind == CharKind::kFormFeed || (linesPerPage_ > 0 && lines_ >= linesPerPage_) ||
          (pageCharacters_ > 28900 && kind == CharKind::kSpace) || pageCharacters_ > 29000) {
        EndPage();
        drop = drop || separator || kind == CharKind::kFormFeed;
      }
    } else if (kind == CharKind::kFormFeed) {
      // One page only: what follows a page break stays on it, behind a
      // line break.
      WriteLineBreak();
      drop = true;
    }
    // Noted before the return below; otherwise a dropped CR would be forgotten and its LF would
    // make a second break.
    lastWasCr_ = kind == CharKind::kCr;
    if (drop) return;
  }
  uint8_t converted[4];
  size_t n = ConvertChar(bytes, count, encoding, encoding_, converted);
  Append(converted, n);
  ++pageCharacters_;
  ++column_;
}

void PageTextWriter::Append(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    buffer_[fill_++] = bytes[i];
    // Flushing as soon as the buffer is full keeps fill_ below kBufferSize between calls, so the
    // store above stays in bounds.
    if (fill_ == kBufferSize) FlushBuffer();
  }
}

void PageTextWriter::AddRawByte(uint8_t byte) { Append(&byte, 1); }

void PageTextWriter::FlushBuffer() {
  // A page is opened by its first flush, not by the end of the page before it, so text that ends
  // in a page break leaves no empty page behind.
  if (!target_->IsOpen() && target_->OpenPage()) markWritten_ = false;
  if (!target_->IsOpen()) RaiseIfFailed(E_POINTER);
  if (!markWritten_) {
    size_t length = 0;
    const uint8_t* mark = MarkOf(encoding_, &length);
    if (length) target_->Write(mark, length);
    markWritten_ = true;
  }
  target_->Write(buffer_, fill_);
  std::memset(buffer_, 0, sizeof buffer_);
  fill_ = 0;
  ++flushes_;
}

// lastWasCr_ is left alone: when a CR ended the page, the LF after it must still be dropped
// instead of starting the next page with a break.
void PageTextWriter::EndPage() {
  if (fill_ > 0) FlushBuffer();
  target_->ClosePage();
  markWritten_ = false;
  lines_ = 0;
  column_ = 0;
  pageCharacters_ = 0;
}

void PageTextWriter::AddEmptyPage() {
  EndPage();
  // Opened explicitly, since EndPage opens a page only for buffered bytes. With an empty buffer no
  // byte-order mark is written either.
  if (target_->OpenPage()) markWritten_ = false;
  EndPage();
}

void PageTextWriter::ReadTextFile(const std::wstring& fileName, IPageImportedCallback* callback) {
  std::string path = hv::FileSystemPath(fileName.c_str());
  if (path.empty() || ::access(path.c_str(), R_OK) != 0) RaiseMessage(kMsgCannotFindFile);
  struct stat st {};
  int64_t size = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
  // Progress is counted in buffers: 20,000 bytes give 20000 / 8192 + 1 = 3. The added one keeps
  // the total above zero for an empty file.
  int64_t total64 = size / int64_t(kBufferSize) + 1;
  int32_t total = int32_t(std::min<int64_t>(total64, INT32_MAX));
  InputFile file(path);
  if (!file.IsOpen()) RaiseMessage(kMsgErrorOpeningFile);
  bool cancel = false;
  if (callback) callback->PageImported(flushes_, total, &cancel);

  // The encoding from the first bytes.
  int first = file.Next();
  int second = first == EOF ? EOF : file.Next();
  int32_t encoding = kEncodingAnsi;
  std::vector<uint8_t> pending;  // bytes read ahead that start the text
  int kept = -1;                 // the ANSI look-ahead byte
  auto addRawCompleted = [&](const std::vector<uint8_t>& raw) {
    // Raw bytes that end inside a double-byte character (on a lead byte)
    // are completed from the file, up to its first trail byte and at most
    // 4 bytes from the lead byte.
    for (uint8_t b : raw) AddRawByte(b);
    if (raw.empty() || !IsAnsiLeadByte(raw.back())) return;
    for (size_t n = 1; n < 4; ++n) {
      int c = file.Next();
      if (c == EOF) break;
      AddRawByte(uint8_t(c));
      if (!IsAnsiLeadByte(uint8_t(c))) break;
    }
  };
  bool done = false;
  if (first != EOF && second != EOF && first == 0xFF && second == 0xFE) {
    encoding = kEncodingUtf16Le;
  } else if (first != EOF && second != EOF && first == 0xFE && second == 0xFF) {
    encoding = kEncodingUtf16Be;
  } else if (first > 0 && second == 0) {
    encoding = kEncodingUtf16Le;
    pending = {uint8_t(first), uint8_t(second)};
  } else if (first == 0 && second > 0) {
    encoding = kEncodingUtf16Be;
    pending = {uint8_t(first), uint8_t(second)};
  } else if (size <= 2) {
    std::vector<uint8_t> raw;
    if (first != EOF) raw.push_back(uint8_t(first));
    if (second != EOF) raw.push_back(uint8_t(second));
    addRawCompleted(raw);
    done = true;
  } else {
    int third = file.Next();
    if (first == 0xEF && second == 0xBB && third == 0xBF) {
      encoding = kEncodingUtf8;
    } else {
      std::vector<uint8_t> raw{uint8_t(first), uint8_t(second)};
      if (third != EOF) raw.push_back(uint8_t(third));
      addRawCompleted(raw);
    }
  }
  // Set outright, because AddChar moves encoding_ away from little-endian but not back to it.
  encoding_ = encoding;

  size_t pendingAt = 0;
  auto next = [&]() -> int {
    if (pendingAt < pending.size()) return pending[pendingAt++];
    return file.Next();
  };
  int32_t reported = flushes_;
  while (!done && !cancel) {
    uint8_t unit[4];
    size_t n = 0;
    if (encoding == kEncodingAnsi) {
      // Joining double-byte characters needs one byte of look-ahead. In code page 932 the bytes 83
      // 41 form one unit; for 41 42 the 42 waits in kept for the next round.
      int c = kept >= 0 ? kept : next();
      kept = -1;
      if (c == EOF) break;
      unit[n++] = uint8_t(c);
      int look = next();
      if (IsAnsiLeadByte(uint8_t(c)) && look != EOF) {
        unit[n++] = uint8_t(look);
        while (n < 4 && IsAnsiLeadByte(unit[n - 1])) {
          int t = next();
          if (t == EOF) break;
          unit[n++] = uint8_t(t);
        }
      } else if (look != EOF && look != 0) {
        kept = look;
      }
    } else if (encoding == kEncodingUtf8) {
      int c = next();
      if (c == EOF) break;
      unit[n++] = uint8_t(c);
      // The lead byte gives the length: E2 starts three bytes, as in E2 82 AC, and a byte that
      // cannot lead stands alone. A character cut off by the end of the file goes on with the
      // bytes it has.
      size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xF4 ? 3 : c >= 0xC2 && c <= 0xF4 ? 2 : 1;
      while (n < length) {
        int t = next();
        if (t == EOF) break;
        unit[n++] = uint8_t(t);
      }
    } else {
      int a = next(), b = a == EOF ? EOF : next();
      if (b == EOF) break;
      unit[n++] = uint8_t(a);
      unit[n++] = uint8_t(b);
      int high = encoding == kEncodingUtf16Le ? b : a;
      // A surrogate takes the next unit along, so the pair reaches AddChar as one character and no
      // break can fall between its halves.
      if (high >= 0xD8 && high <= 0xDF) {
        int c = next(), d = c == EOF ? EOF : next();
        if (d != EOF) unit[n++] = uint8_t(c), unit[n++] = uint8_t(d);
      }
    }
    AddChar(unit, n, encoding);
    if (callback && flushes_ != reported) {
      reported = flushes_;
      // Held below total, as flushes_ runs on from earlier texts; total itself is reported after
      // the loop.
      callback->PageImported(std::min(flushes_, total - 1), total, &cancel);
    }
  }
  // Raised before EndPage, so this call does not store what is still in the buffer.
  if (cancel) RaiseMessage(kMsgCancelled);
  if (callback) callback->PageImported(total, total, &cancel);
  EndPage();
}

}  // namespace pagemill
