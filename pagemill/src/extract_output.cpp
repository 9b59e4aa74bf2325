// The page text output of the extractors until the shared page text writer
// takes its place: UTF-16LE pages with a byte-order mark, CR LF line
// breaks, a new page at a form feed, at the line limit and past 29,000
// characters; pages placed as the page action says and written in pieces.
#include "extract_output.h"

#include <string>

#include "errors.h"
#include "page_pipeline.h"
#include "winnls.h"
#include "hvutf16.h"
#include "repository.h"

namespace pagemill {
namespace {

std::wstring Utf8Text(const std::string& bytes) {
  // MultiByteToWideChar takes its length as an int, so longer input gives empty text, as does
  // input it cannot convert.
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring text(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), text.data(), n);
  return text;
}

// An even size, so no UTF-16 unit is split between two pieces. A page of 29,000 units is 58,002
// bytes with its mark and goes in one piece.
constexpr size_t kPieceBytes = 71680;
constexpr LONG kPageCharacters = 29000;

// Collects one page in text_ and stores it when a break ends the page. Nothing is written on
// destruction, so the caller must finish with EndPage or the last page is lost.
class SimplePageTextOutput final : public PageTextOutput {
 public:
  SimplePageTextOutput(IHVDocumentPages* pages, LONG index, LONG action, LONG lines)
      : pages_(pages), position_(index), action_(action), linesPerPage_(lines) {}

  void AddText(const wchar_t* text) override {
    for (const wchar_t* p = text; p && *p; ++p) AddWideChar(*p);
  }
  void AddWideChar(wchar_t unit) override {
    // A CR has already added the whole line break, so the LF right after it is dropped. Clearing
    // the flag lets a further LF count: CR LF LF makes two breaks.
    if (unit == L'\n' && lastWasCr_) {
      lastWasCr_ = false;
      return;
    }
    lastWasCr_ = unit == L'\r';
    if (unit == L'\f') {
      EndPage();
      return;
    }
    if (unit == L'\r' || unit == L'\n') {
      text_ += L"\r\n";
      characters_ += 2;
      if (linesPerPage_ > 0 && ++lines_ >= linesPerPage_) EndPage();
      return;
    }
    // Tested before the unit is added, so a text of exactly 29,000 units stays on one page and the
    // next unit opens another.
    if (characters_ >= kPageCharacters) EndPage();
    text_ += unit;
    ++characters_;
  }
  // An empty buffer makes no page, so two form feeds in a row leave no blank one. lastWasCr_ is
  // kept on purpose: when a CR fills the last line of a page, its LF must not start the next page
  // with an empty line.
  void EndPage() override {
    if (!text_.empty()) WritePage();
    text_.clear();
    lines_ = 0;
    characters_ = 0;
  }
  void AddEmptyPage() override {
    // Pending text is stored first, so that the blank page follows it.
    EndPage();
    CComPtr<IHVTextWriteStream> stream = OpenNextPage();
    RaiseIfFailed(stream->Close());
  }
  void ReadTextFile(const std::wstring& path, IPageImportedCallback* callback) override {
    bool opened = false;
    std::vector<uint8_t> data = ReadWholeFile(path, &opened);
    if (!opened) RaiseMessageError(6410);
    std::string bytes(data.begin(), data.end());
    // Progress counts units of 8192 bytes plus one, so it is never 0: 20,000 bytes give 3.
    LONG total = LONG(bytes.size() / 8192 + 1);
    bool cancel = false;
    if (callback) callback->PageImported(0, total, &cancel);
    std::wstring text;
    // A UTF-16LE or UTF-8 byte-order mark is cut off here because WritePage puts its own on each
    // page; text without either mark is read as UTF-8.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
      text = hv::FromUtf16Le(bytes.data() + 2, bytes.size() - 2);
    else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
      text = Utf8Text(bytes.substr(3));
    else
      text = Utf8Text(bytes);
    if (cancel) RaiseMessageError(6010);
    AddText(text.c_str());
    if (callback) callback->PageImported(total, total, &cancel);
    EndPage();
  }

 private:
  CComPtr<IHVTextWriteStream> OpenNextPage() {
    if (!pages_) RaiseIfFailed(E_POINTER);
    LONG count = 0;
    // Read again for each page, since created pages raise the count. With 3 pages, action 1 and
    // position 3, the first page reuses page 3; position 4 is then past the end, so the second is
    // appended.
    RaiseIfFailed(pages_->get_Count(&count));
    VARIANT_BOOL writable = VARIANT_FALSE;
    RaiseIfFailed(pages_->get_IsWritable(&writable));
    if (!writable) RaiseIfFailed(pages_->LockObject(Lock_Type(1)));
    CComPtr<IDispatch> page;
    if (action_ == 1 && position_ <= count) RaiseIfFailed(pages_->get_Item(position_, &page));
    else if (action_ == 0 && position_ <= count) RaiseIfFailed(pages_->CreateNewPage(position_, &page));
    else RaiseIfFailed(pages_->CreateNewPage(count + 1, &page));
    RaiseIfFailed(pages_->Update());
    ++position_;
    CComQIPtr<IHVPage> p(page);
    if (!p) RaiseIfFailed(E_NOINTERFACE);
    CComPtr<IDispatch> text;
    RaiseIfFailed(p->get_Text(&text));
    CComQIPtr<IHVText> t(text);
    if (!t) RaiseIfFailed(E_NOINTERFACE);
    CComPtr<IDispatch> ws;
    RaiseIfFailed(t->get_WriteStream(&ws));
    CComQIPtr<IHVTextWriteStream> stream(ws);
    if (!stream) RaiseIfFailed(E_NOINTERFACE);
    RaiseIfFailed(stream->Open(-1));
    return stream;
  }
  // Close comes after the last piece; a failed Write throws first and leaves the stream without
  // that call.
  void WritePage() {
    CComPtr<IHVTextWriteStream> stream = OpenNextPage();
    std::string bytes = "\xFF\xFE" + hv::ToUtf16Le(text_);
    for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      size_t n = std::min(kPieceBytes, bytes.size() - at);
      CComVariant piece;
      RaiseIfFailed(MakeByteArray(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, &piece));
      RaiseIfFailed(stream->Write(piece));
    }
    RaiseIfFailed(stream->Close());
  }

  CComPtr<IHVDocumentPages> pages_;
  // Page number for the next page, counted from 1; it moves on after each page, whatever the
  // action.
  LONG position_;
  LONG action_;
  LONG linesPerPage_;
  std::wstring text_;
  LONG lines_ = 0;
  LONG characters_ = 0;
  bool lastWasCr_ = false;
};

}  // namespace

std::unique_ptr<PageTextOutput> MakePageTextOutput(IHVDocumentPages* pages, LONG pageIndex, LONG pageAction,
                                                   LONG linesPerPage) {
  return std::make_unique<SimplePageTextOutput>(pages, pageIndex, pageAction, linesPerPage);
}

}  // namespace pagemill
