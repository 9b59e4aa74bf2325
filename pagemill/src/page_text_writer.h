// PageTextWriter: text written into the page text of a repository
// document, page after page.  The text is cut into lines (at a line break
// of its own, after 199 characters, or at a space after the 181st) and
// into pages (at a form feed, at the line limit, at a space after 28,900
// characters or after 29,000); each page is placed in the document by a
// position and a page action (TargetPage) and stored through its text
// write stream behind the byte-order mark of its encoding.  Text files are
// read in ANSI, UTF-16 (either order) or UTF-8.
//
// A writer over one page (the page's text is replaced) has nowhere to put
// a second page: there a page break becomes a line break and the character
// limits do not apply, so the whole text lands on the one page.
//
// WriteStreamChunks writes a byte buffer to a repository write stream in
// pieces of at most 71,680 bytes.
//
// Errors: a failing repository call raises its HRESULT (_com_error);
// ReadTextFile raises messages 6721, 6410 and 6010.
// Thread safety: a writer is used by one thread; the free functions are
// reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "atlbase.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill {

// Progress of a run and its cancel flag (set by the callee to stop).
class IPageImportedCallback {
 public:
  virtual void PageImported(int32_t pageNumber, int32_t totalPages, bool* cancel) = 0;

 protected:
  ~IPageImportedCallback() = default;
};

// Encodings of stored page text.
enum TextEncoding : int32_t {
  kEncodingAnsi = 0,
  kEncodingUtf16Le = 1,
  kEncodingUtf16Be = 2,
  kEncodingUtf8 = 3,
};

// The largest piece one Write call hands to the repository.
constexpr size_t kStreamChunk = 71680;
// WriteStreamChunks' answer when a piece could not be handed over.
constexpr int kChunkArrayFailed = 3005;

// Writes `count` bytes to `stream` in pieces; 0, or kChunkArrayFailed when
// a piece's byte array could not be made or filled (the rest is not
// written).  A missing stream raises E_POINTER, a failing Write its
// HRESULT.
int WriteStreamChunks(IHVWriteStream* stream, const uint8_t* bytes, size_t count);

// The page at which the next page's content goes (found or created by the
// page action), after which the collection is committed and *position
// moves on by one.  Takes the collection's write lock when it is not
// writable.
CComPtr<IHVPage> TargetPage(IHVDocumentPages* pages, int32_t* position, int32_t pageAction);

// Where a writer's pages go: the repository, or a test's recorder.
class PageTextTarget {
 public:
  virtual ~PageTextTarget() = default;
  // Whether a page after the current one can be placed.
  virtual bool PlacesPages() const = 0;
  // Opens the next page's text (a collection's next page); false when
  // there is none.
  virtual bool OpenPage() = 0;
  virtual bool IsOpen() const = 0;
  // Appends bytes to the open page (E_POINTER when none is open).
  virtual void Write(const uint8_t* bytes, size_t count) = 0;
  virtual void ClosePage() = 0;
};

class PageTextWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Pages placed in `pages` from `pageIndex` on by `pageAction`;
  // linesPerPage 0 or less means no line limit.
  PageTextWriter(IHVDocumentPages* pages, int32_t pageIndex, int32_t pageAction, int32_t linesPerPage);
  // The text of `page` replaced; its text stream is opened at once.
  explicit PageTextWriter(IHVPage* page);
  // Over any target (tests).
  PageTextWriter(std::unique_ptr<PageTextTarget> target, int32_t linesPerPage);
  ~PageTextWriter();
  PageTextWriter(const PageTextWriter&) = delete;
  PageTextWriter& operator=(const PageTextWriter&) = delete;

  // Each code unit of a zero-terminated UTF-16 text (null adds nothing).
  void AddText(const wchar_t* text);
  void AddText(const char16_t* text, size_t length);
  void AddWideChar(char16_t unit);
  // One character unit of `count` bytes (1-4) in `encoding`.
  void AddChar(const uint8_t* bytes, size_t count, int32_t encoding);
  // One byte into the buffer, outside the line and page rules.
  void AddRawByte(uint8_t byte);
  void EndPage();
  // A page whose text is empty.
  void AddEmptyPage();
  // The text of a file, in the file's own encoding; `callback` may be null.
  void ReadTextFile(const std::wstring& fileName, IPageImportedCallback* callback);

  int32_t Encoding() const { return encoding_; }
  int32_t Flushes() const { return flushes_; }

 private:
  void FlushBuffer();
  void Append(const uint8_t* bytes, size_t count);
  void WriteLineBreak();

  std::unique_ptr<PageTextTarget> target_;
  uint8_t buffer_[kBufferSize] = {};
  uint32_t fill_ = 0;
  int32_t encoding_ = kEncodingUtf16Le;
  int32_t linesPerPage_ = 0;
  int32_t lines_ = 0;
  int32_t pageCharacters_ = 0;
  int32_t column_ = 0;
  int32_t flushes_ = 0;
  bool lastWasCr_ = false;
  bool inLineBreak_ = false;
  bool markWritten_ = false;
};

}  // namespace pagemill
