/*
 * Moves a page's text between a caller and the session, with one stream object for reading and one
 * for writing. Each is made from a CHVText, and TakeText gives it that text's connection, page id
 * and lock. The write stream sends nothing while it is being filled: StreamOpen makes a spool,
 * StreamWrite adds to it, converting to UTF-16LE where the input needs it, and StreamClose sends
 * the whole content in one PUT. It then tells the text its new size.
 */
#include <cstring>

#include "content/content_ids.h"
#include "content/page_image.h"
#include "content/page_text.h"
#include "wire/com_errors.h"
#include "wire/lazy_spool_buf.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient::content {

namespace {

// Limits the size declared to StreamOpen and is also handed to the spool: 1048576 is accepted,
// 1048577 is refused.
constexpr LONGLONG kMostTextBytes = 1048576;
constexpr int32_t kConversionUnits = 4096;

}  // namespace

void TextStreamPart::TakeText(IHVObjectImpl& stream, IHVHasEntryLock& lockMixin, CHVText& text) {
  stream.InheritConnection(text);
  text_ = CComQIPtr<IHVText>(text.GetSelfDispatch());
  if (text.pageId()) {
    pageId_.Attach(SysAllocStringLen(text.pageId(), text.pageId().Length()));
    if (!pageId_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  CComPtr<IHVLock> lock;
  // A text that gives no lock is accepted; the stream then simply has none set.
  if (SUCCEEDED(text.get_HVSOLock(&lock))) lockMixin.put_HVSOLock(lock);
}

HRESULT TextStreamPart::TextOf(IHVObjectImpl& stream, bool identified, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(stream.GetInterfaceId(), [&]() -> HRESULT {
    // The caller works out whether the stream is identified, so both stream classes can share this
    // method.
    if (!identified) throw kHrNotIdentified;
    return stream.getParent(pVal, text_);
  });
}

HRESULT TextStreamPart::DocumentOf(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!text_) return kHrNotIdentified;
  return text_->get_Document(pVal);
}

// ---- read stream ----

CHVTextReadStream::CHVTextReadStream() { TraceA("CHVTextReadStream::CHVTextReadStream"); }

CHVTextReadStream::~CHVTextReadStream() {
  TraceA("CHVTextReadStream::~CHVTextReadStream");
  // A read stream released while open is closed here, whereas the write stream drops what it
  // holds.
  if (isOpen()) IHVReadStreamImpl::Close();
}

CComPtr<IDispatch> CHVTextReadStream::CreateForDispatch(CHVText& text) {
  TraceA("CHVTextReadStream::CreateForDispatch");
  CComObject<CHVTextReadStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTextReadStream>::CreateInstance(&object));
  // CreateInstance hands back an object with a reference count of zero, so this pointer takes the
  // first reference. If TakeText throws, the object is freed rather than leaked.
  CComPtr<IDispatch> dispatch(static_cast<IHVTextReadStream*>(object));
  object->TakeText(*object, *object, text);
  // Taken from the text now, so the length is known before the stream is opened.
  object->dataLength_ = text.textSize();
  return dispatch;
}

void CHVTextReadStream::StreamOpen() {
  TraceA("CHVTextReadStream::StreamOpen");
  PropVal::List headers;
  SessionStreamOpen(PagePartUrl(lockObject(), pageId_, L"txt"), headers);
}

void CHVTextReadStream::WriteExportHeader(HANDLE file) {
  // The UTF-16 little-endian byte order mark, matching the charset under which the write stream
  // stores the text.
  static const uint8_t kMark[2] = {0xFF, 0xFE};
  DWORD wrote = 0;
  if (!WriteFile(file, kMark, 2, &wrote, nullptr) || wrote < 2) throw kHrFileWrite;
}

// ---- write stream ----

CHVTextWriteStream::CHVTextWriteStream() { TraceA("CHVTextWriteStream::CHVTextWriteStream"); }

CHVTextWriteStream::~CHVTextWriteStream() {
  TraceA("CHVTextWriteStream::~CHVTextWriteStream");
  // An open stream released without Close sends nothing: what it collected
  // may be a part of the text only.
  if (converter_ != nullptr) ucnv_close(converter_);
}

CComPtr<IDispatch> CHVTextWriteStream::CreateForDispatch(CHVText& text) {
  TraceA("CHVTextWriteStream::CreateForDispatch");
  CComObject<CHVTextWriteStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTextWriteStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVTextWriteStream*>(object));
  object->TakeText(*object, *object, text);
  // Kept so that StreamClose can report the stored size back to the text.
  object->maker_ = &text;
  return dispatch;
}

void CHVTextWriteStream::StreamOpen(LONGLONG size) {
  TraceA("CHVTextWriteStream::StreamOpen");
  if (size > kMostTextBytes) throw kHrTextTooLarge;
  spool_ = std::make_shared<LazySpoolBuf>(static_cast<uint32_t>(kMostTextBytes), 4096u);
  declared_ = size;
}

// Converts the input in passes of at most 4096 UTF-16 units and spools each pass. For 10000 ASCII
// characters the passes give 4096, 4096 and 1808 units; the first two end in an overflow status
// and go round again. A sequence cut off at the end of the input stays in the converter for the
// next call, unless flush is set.
void CHVTextWriteStream::Convert(const char* bytes, size_t count, bool flush) {
  if (!buffer_) buffer_.reset(new UChar[kConversionUnits]);
  const char* source = bytes;
  const char* end = bytes + count;
  for (;;) {
    UChar* target = buffer_.get();
    // Reset for each pass, because ICU functions return at once when the status they are given is
    // already a failure.
    UErrorCode status = U_ZERO_ERROR;
    const char* before = source;
    ucnv_toUnicode(converter_, &target, buffer_.get() + kConversionUnits, &source, end, nullptr, flush, &status);
    const size_t produced = static_cast<size_t>(target - buffer_.get());
    std::string le;
    le.reserve(produced * 2);
    for (size_t i = 0; i < produced; ++i) {
      // Low byte first whatever the machine's byte order: U+20AC becomes AC 20.
      le.push_back(static_cast<char>(buffer_[i] & 0xFF));
      le.push_back(static_cast<char>(buffer_[i] >> 8));
    }
    if (!le.empty() && spool_->sputn(le.data(), static_cast<std::streamsize>(le.size())) !=
                           static_cast<std::streamsize>(le.size()))
      throw kHrFileWrite;
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // A full buffer ends the pass; one that made no room is a fault.
      if (produced == 0 && source == before) throw static_cast<HRESULT>(E_FAIL);
      continue;
    }
    if (U_FAILURE(status)) throw static_cast<HRESULT>(E_FAIL);
    if (source >= end) return;
  }
}

void CHVTextWriteStream::StreamWrite(const uint8_t* bytes, DWORD count) {
  TraceA("CHVTextWriteStream::StreamWrite");
  if (!spool_) throw kHrStreamNotOpen;
  const char* data = reinterpret_cast<const char*>(bytes);
  // The first write that has bytes settles the encoding for the whole stream. EF BB BF at the
  // start means UTF-8 and is converted, FF FE means UTF-16LE and is spooled unchanged, and with no
  // signature the null name makes ucnv_open take ICU's default converter.
  if (written_ == 0 && count > 0) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t signatureLength = 0;
    const char* name = ucnv_detectUnicodeSignature(data, static_cast<int32_t>(count), &signatureLength, &status);
    streamFlag_ = name == nullptr || std::strcmp(name, "UTF-8") == 0 || std::strcmp(name, "UTF-16BE") == 0;
    if (streamFlag_ && converter_ == nullptr) {
      status = U_ZERO_ERROR;
      converter_ = ucnv_open(name, &status);
      if (converter_ == nullptr || U_FAILURE(status)) {
        if (converter_ != nullptr) ucnv_close(converter_);
        converter_ = nullptr;
        throw static_cast<HRESULT>(E_FAIL);
      }
    }
    if (streamFlag_) ucnv_setFallback(converter_, false);
  }
  if (streamFlag_ && converter_ != nullptr) {
    Convert(data, count, false);
  } else if (count > 0 &&
             spool_->sputn(data, static_cast<std::streamsize>(count)) != static_cast<std::streamsize>(count)) {
    throw kHrFileWrite;
  }
  // Counts the bytes given, not the bytes spooled after conversion.
  written_ += count;
}

void CHVTextWriteStream::StreamClose() {
  TraceA("CHVTextWriteStream::StreamClose");
  // Nothing open: nothing to send, as with the other streams.
  if (!spool_) return;
  // The bytes of a sequence the last write left unfinished are ended (as
  // replacement characters) rather than dropped.
  if (streamFlag_ && converter_ != nullptr) Convert(nullptr, 0, true);
  HttpUrlHvso url = PagePartUrl(lockObject(), pageId_, L"txt");
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  headers.emplace_back(kHeaderContentType, CComBSTR(L"text/plain;charset=utf-16le"));
  if (!spool_->IsReading()) spool_->ReopenForReading();
  spool_->pubseekpos(0);
  // The size after conversion: five ASCII letters given without a signature are stored as ten
  // bytes.
  const LONGLONG stored = static_cast<LONGLONG>(spool_->ContentSize());
  RequestContext context;
  context.stream = spool_;
  GetSession(false)->SendRequest(L"PUT", url, headers, context, 0);
  spool_.reset();
  // The next use of the stream object starts afresh: its first write
  // chooses the encoding again.
  if (converter_ != nullptr) ucnv_close(converter_);
  converter_ = nullptr;
  written_ = 0;
  if (maker_ != nullptr) maker_->SetTextSize(stored);
}

OBJECT_ENTRY_AUTO(CLSID_HVTextReadStream, CHVTextReadStream)
OBJECT_ENTRY_AUTO(CLSID_HVTextWriteStream, CHVTextWriteStream)

}  // namespace repoclient::content
