/*
 * Splits a page's text into words with trailing delimiters and rectangles, lets callers change it,
 * and writes text and word locations back as two separate parts. CHVText starts from sizes and
 * flags copied from its page and fetches both parts on first use; BuildWords then pairs the split
 * words with location records and wraps them as CHVWord objects. Edits stay in memory until
 * SendPropertiesToServer puts the text and, after it, the records. text_, words_, records_ and the
 * scratch cursor_ describe one state, so a change to one has to consider the others. CHVWordStream
 * runs the same split over a plain string.
 */
#include "content/page_text.h"

#include <algorithm>
#include <cwchar>

#include "content/content_ids.h"
#include "content/elect_file.h"
#include "content/geometry.h"
#include "content/page.h"
#include "content/page_image.h"
#include "content/word_locations.h"
#include "hvutf16.h"
#include "hvwchar.h"
#include "wire/com_errors.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/trace.h"

namespace repoclient::content {

// ---- words ----

bool IsWordCharacter(wchar_t c) { return hv::IsPageWordCharacter(static_cast<char32_t>(c)); }

// Cuts one group off the text: a run of word characters, then the run of other characters behind
// it. Where letters are word characters and blanks are not, "one  two" at position 0 gives "one"
// and two blanks, and leaves the position at 5. The word comes out empty when the text starts with
// delimiters. Off the end, a call consumes at least one character, so loops that test AtEnd come
// to a stop.
void SplitWordAndDelimiters(WordCursor& cursor, std::wstring& word, std::wstring& delimiters) {
  word.clear();
  delimiters.clear();
  // Running out is an exception and not an empty result, so callers test AtEnd before they ask for
  // another group.
  if (cursor.AtEnd()) throw kHrNoMoreWords;
  const std::wstring& t = cursor.text;
  size_t at = cursor.position;
  while (at < t.size() && IsWordCharacter(t[at])) ++at;
  word.assign(t, cursor.position, at - cursor.position);
  size_t start = at;
  while (at < t.size() && !IsWordCharacter(t[at])) ++at;
  delimiters.assign(t, start, at - start);
  cursor.position = at;
}

std::wstring TextUpToZero(BSTR text) {
  if (text == nullptr) return {};
  // The search is bounded by the BSTR's own length, so a string without an inner zero is taken
  // whole, and one holding "ab", a zero and "cd" gives "ab".
  const UINT length = SysStringLen(text);
  const wchar_t* begin = text;
  const wchar_t* zero = std::find(begin, begin + length, L'\0');
  return std::wstring(begin, zero);
}

namespace {

// The edits refuse a text that reaches this size, while ReadPart still accepts a body of exactly
// this size, so what an edit lets through also passes the size check of a later load.
constexpr uint64_t kMostTextBytes = 1048576;
// What the page's word locations may hold (CHVWordLocations writes as many):
// a page whose locations were written can always be loaded by its text.
constexpr uint64_t kMostLocationBytes = 8 * CHVWordLocations::kMostLocations;

// The UTF-16 byte count of `text` as the server keeps it.
uint64_t StoredBytes(const std::wstring& text) { return 2 * static_cast<uint64_t>(hv::Utf16Length(text)); }

// The caller owns the result and has to attach it or hand it out. An empty text gives an allocated
// BSTR of length zero, not null, and failure is thrown, so this belongs inside GuardComMethod or
// another place that may throw.
BSTR CopyOut(const std::wstring& text) {
  BSTR out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (out == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return out;
}

// A BSTR field set as the word members set theirs: a copy up to the first
// zero character; none for none; the same pointer again changes nothing.
void SetWordText(CComBSTR& field, BSTR value) {
  // Emptying the field frees its string; with the same pointer, the copy below would then read
  // freed memory.
  if (value == field.m_str) return;
  field.Empty();
  if (value == nullptr) return;
  std::wstring text = TextUpToZero(value);
  field.Attach(CopyOut(text));
}

// Reports failure by return value and does not throw, because the word getters call it without
// GuardComMethod. A field that holds nothing gives S_OK with a null string; otherwise the caller
// gets a copy to free.
HRESULT GetWordText(const CComBSTR& field, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!field) return S_OK;
  *pVal = SysAllocStringLen(field, field.Length());
  return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace

// ---- CHVWord ----

CHVWord::CHVWord() { TraceA("CHVWord::CHVWord"); }
CHVWord::~CHVWord() { TraceA("CHVWord::~CHVWord"); }

// Gives the word a zero rectangle from the start, so that CreateForDispatch and get_Dimensions
// have an object to work on.
HRESULT CHVWord::FinalConstruct() {
  CComObject<CHVRectangle>* rectangle = CHVRectangle::Create(HVRectStruct{0, 0, 0, 0});
  if (rectangle == nullptr) return E_OUTOFMEMORY;
  // The member has to take its own reference before the one from Create is released, or the
  // rectangle would be destroyed here.
  dimensions_ = rectangle;
  rectangle->Release();
  return S_OK;
}

// Builds a finished word from the pieces BuildWords or AppendWord has cut. The texts are taken as
// given, without the cut at a zero character that the put methods make.
CComPtr<IDispatch> CHVWord::CreateForDispatch(const HVRectStruct& rectangle, const std::wstring& text,
                                              const std::wstring& delimiters) {
  CComObject<CHVWord>* object = nullptr;
  ThrowIfFailed(CComObject<CHVWord>::CreateInstance(&object));
  // CreateInstance returns an object with a reference count of zero. This pointer takes the first
  // reference, so a throw further down releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVWord*>(object));
  object->text_.Attach(CopyOut(text));
  object->delimiters_.Attach(CopyOut(delimiters));
  if (!object->dimensions_) throw static_cast<HRESULT>(E_FAIL);
  ThrowIfFailed(object->dimensions_->put_Dimensions(rectangle));
  return dispatch;
}

HRESULT CHVWord::get_Text(BSTR* pVal) { return GetWordText(text_, pVal); }
HRESULT CHVWord::get_TrailingDelimiters(BSTR* pVal) { return GetWordText(delimiters_, pVal); }

HRESULT CHVWord::put_Text(BSTR newVal) {
  return GuardComMethod(IID_IHVWord, [&]() -> HRESULT {
    SetWordText(text_, newVal);
    return S_OK;
  });
}

HRESULT CHVWord::put_TrailingDelimiters(BSTR newVal) {
  return GuardComMethod(IID_IHVWord, [&]() -> HRESULT {
    SetWordText(delimiters_, newVal);
    return S_OK;
  });
}

// Hands out the word's own rectangle object with an added reference, not a copy, so a change made
// through it is a change to this word.
HRESULT CHVWord::get_Dimensions(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (!dimensions_) return E_FAIL;
  return dimensions_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
}

// ---- CHVText ----

CHVText::CHVText() { TraceA("CHVText::CHVText"); }
CHVText::~CHVText() { TraceA("CHVText::~CHVText"); }

// Copies what the page already knows, so the new object needs no request for its number, id, flags
// or sizes. The two sizes later decide which parts GetPropertiesFromServer asks for. A missing
// page number or id fails the creation, but a missing document or lock is tolerated.
CComPtr<IDispatch> CHVText::CreateForDispatch(CHVPage& page) {
  TraceA("CHVText::CreateForDispatch");
  CComObject<CHVText>* object = nullptr;
  ThrowIfFailed(CComObject<CHVText>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVText*>(object));
  object->InheritConnection(page);
  HRESULT hr = page.get_PageNum(&object->pageNum_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  hr = page.get_PageID(&object->pageId_);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->textSize_ = static_cast<LONGLONG>(page.textPart().size);
  object->flags_ = page.flags();
  if (page.textPart().filePath) {
    object->textFilePath_.Attach(SysAllocStringLen(page.textPart().filePath, page.textPart().filePath.Length()));
    if (!object->textFilePath_) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  // The flags came with the page; marking them loaded keeps get_IsAnsi from asking for them again.
  object->MarkPropertyLoaded(kIdFlags);
  object->locationSize_ = static_cast<LONGLONG>(page.locationPart().size);
  CComPtr<IDispatch> owner;
  if (SUCCEEDED(page.get_Document(&owner))) object->owner_.Set(owner);
  CComPtr<IHVLock> lock;
  if (SUCCEEDED(page.get_HVSOLock(&lock))) object->put_HVSOLock(lock);
  return dispatch;
}

// A text of a version is identified by its owner alone; otherwise there must be a lock object and
// its lock must be held.
bool CHVText::IsIdentified() {
  if (owner_.isVersion()) return true;
  if (lockObject() == nullptr) return false;
  return IsLockHeld();
}

// A version's content is fixed, so a write stream on it is refused.
void CHVText::CheckWritable() {
  if (owner_.isVersion()) throw kHrActionNotPermitted;
}

// The owner's address with the page id added; a null id is sent as an empty value. PartUrl builds
// on this to pick the text or the location part.
HttpUrlHvso CHVText::GetObjectUrl() {
  HttpUrlHvso url = owner_.Url();
  url.AddQueryParam(L"pgid", pageId_.m_str ? pageId_.m_str : L"");
  return url;
}

HttpUrlHvso CHVText::PartUrl(const wchar_t* part) {
  HttpUrlHvso url = GetObjectUrl();
  url.AddQueryParam(L"ppart", part);
  return url;
}

// Methods that need the text or the words call this first. loaded_ is set only after a successful
// read, so a failed load is tried again at the next call.
void CHVText::EnsureTextLoaded() {
  if (loaded_) return;
  HRESULT hr = Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  loaded_ = true;
}

// Fetches one part whole into memory. A reply without a body gives an empty string, and the caller
// chooses both the limit and the error for passing it.
std::string CHVText::ReadPart(const wchar_t* part, RequestContext& context, uint64_t most, HRESULT tooLarge) {
  GetSession(false)->Send(L"GET", PartUrl(part), context);
  std::string bytes;
  LazySpoolBuf* body = context.stream.get();
  if (body == nullptr) return bytes;
  const uint64_t length = body->ContentSize();
  // The size is tested before the buffer is made, so an oversized reply costs no allocation.
  if (length > most) throw tooLarge;
  // The spool may still be in its writing state, and its position may be anywhere; both are put
  // right before the bytes are taken from the start.
  if (!body->IsReading()) body->ReopenForReading();
  body->pubseekpos(0);
  bytes.resize(static_cast<size_t>(length));
  if (body->sgetn(bytes.data(), static_cast<std::streamsize>(length)) != static_cast<std::streamsize>(length))
    throw kHrBadResponse;
  return bytes;
}

void CHVText::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVText::GetPropertiesFromServer");
  // A text put before the load is the caller's: it is kept, and only the
  // word locations come from the server.  The locations are read whenever
  // the page has some, also without a text, so that a later send writes
  // back what is stored rather than none.
  std::optional<std::wstring> text;
  if (textSize_ > 0) {
    std::string body = ReadPart(L"txt", context, kMostTextBytes, kHrTextTooLarge);
    // An error may come as a multi-status tree in place of text; it is raised here, before any
    // bytes are taken for characters.
    if (context.tree) CheckMultiStatusReply(*context.tree);
    if (!body.empty()) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(body.data());
      size_t skip = 0;
      bool bigEndian = false;
      // FF FE marks little-endian units, which is the order the decoder wants, so only the mark
      // itself is dropped.
      if (body.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) skip = 2;
      // After this mark the bytes 00 41 stand for "A"; the swap below turns them into 41 00 before
      // decoding. An odd last byte has no partner and is left alone.
      if (body.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) skip = 2, bigEndian = true;
      // A big-endian mark says how the units are stored: they are swapped
      // rather than read as little-endian units of other characters.
      if (bigEndian)
        for (size_t i = skip; i + 1 < body.size(); i += 2) std::swap(body[i], body[i + 1]);
      text = hv::FromUtf16Le(body.data() + skip, body.size() - skip);
    }
    // The same context serves the location request next, so the text reply must not linger in it.
    context.Reset();
  }
  // Works on a copy that replaces records_ only after both requests have succeeded, so a failed
  // load leaves the old records in place.
  std::vector<HVRectStruct> records = records_;
  if (locationSize_ > 0) {
    std::string body = ReadPart(L"loc", context, kMostLocationBytes, kHrLocationsTooLarge);
    std::vector<HVRectStruct> read = DecodeLocations(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    records.insert(records.end(), read.begin(), read.end());
    locationsRead_ = true;
  }
  if (!dirty_) text_ = std::move(text);
  records_ = std::move(records);
  if (textSize_ > 0 || dirty_) BuildWords();
  MarkPropertyLoaded(kIdText);
}

// Extends words_ only. Keeping records_ in step is left to the callers: BuildWords pads it, and
// AppendWord pushes the new record itself.
void CHVText::AddWord(const std::wstring& text, const std::wstring& delimiters, const HVRectStruct& rectangle) {
  words_.push_back(CComQIPtr<IHVWord>(CHVWord::CreateForDispatch(rectangle, text, delimiters)));
}

// Rebuilds the word list from text_ and records_. Delimiters at the very start become a word with
// empty text and a zero rectangle that uses up no record. For two blanks followed by "one two" and
// two records, the list has three words: the empty one, "one" with records_[0] and "two" with
// records_[1].
void CHVText::BuildWords() {
  words_.clear();
  cursor_.text = text_.value_or(L"");
  cursor_.position = 0;
  if (!cursor_.text.empty()) {
    std::wstring word, delimiters;
    SplitWordAndDelimiters(cursor_, word, delimiters);
    bool more = true;
    if (word.empty()) {
      AddWord(word, delimiters, HVRectStruct{0, 0, 0, 0});
      // The end is tested before each further split, as a split there would throw kHrNoMoreWords.
      more = !cursor_.AtEnd();
      if (more) SplitWordAndDelimiters(cursor_, word, delimiters);
    }
    for (size_t i = 0; more; ++i) {
      AddWord(word, delimiters, i < records_.size() ? records_[i] : HVRectStruct{0, 0, 0, 0});
      more = !cursor_.AtEnd();
      if (more) SplitWordAndDelimiters(cursor_, word, delimiters);
    }
  }
  // Pads with zero records and never shortens. In the example of three words and two records, one
  // zero record is added at the end.
  if (records_.size() < words_.size()) records_.resize(words_.size(), HVRectStruct{0, 0, 0, 0});
}

// Sends nothing unless the text was changed. Otherwise the order is: make sure the stored state is
// loaded, put the text, put the locations, rebuild the words.
void CHVText::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&, std::shared_ptr<PropVal>&) {
  TraceA("CHVText::SendPropertiesToServer");
  if (!dirty_) return;
  // The locations sent are those read: a text never loaded is loaded
  // first (keeping the caller's text), so the send does not wipe them.
  EnsureTextLoaded();
  // recordsSet_ means that AppendWord or DeleteAllWords decided the records; stored ones must not
  // replace those.
  if (!locationsRead_ && !recordsSet_) {
    // The page this object was made from knew of no locations; another
    // object of the page may have stored some since: they are read now,
    // so that the send keeps them rather than writing empty records.
    RequestContext context;
    std::string body = ReadPart(L"loc", context, kMostLocationBytes, kHrLocationsTooLarge);
    std::vector<HVRectStruct> read = DecodeLocations(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // An empty reply means there is nothing to keep, so the records already in memory stay.
    if (!read.empty()) records_ = std::move(read);
    locationsRead_ = true;
  }
  PropVal::List headers;
  AddLockTokenHeader(lockObject(), headers);
  headers.emplace_back(kHeaderContentType, CComBSTR(L"text/plain;charset=utf-16le"));
  // No text at all is sent as a body of zero bytes; the request is still made, which is how a
  // deleted text reaches the server.
  const std::string bytes = text_ ? hv::ToUtf16Le(*text_) : std::string();
  CComPtr<IHVSession> session = GetSession(false);
  {
    USHORT status = 0;
    ULONG id = 0;
    PropVal::List sent(headers);
    session->BeginRequest(L"PUT", PartUrl(L"txt"), sent, status, id, bytes.size(), nullptr);
    // Once begun, the request has to be ended even when writing fails. An error from that end is
    // swallowed, so the caller sees the write error that came first.
    try {
      if (!bytes.empty()) {
        DWORD count = static_cast<DWORD>(bytes.size());
        session->WriteData(id, reinterpret_cast<const uint8_t*>(bytes.data()), count);
      }
    } catch (...) {
      PropVal::List ignored;
      RequestContext none;
      try {
        session->EndRequest(id, ignored, none);
      } catch (...) {
      }
      throw;
    }
    PropVal::List replyHeaders;
    RequestContext context;
    session->EndRequest(id, replyHeaders, context);
  }
  // Takes over the size just stored, which get_IsEmpty, get_FileInfo and get_ReadStream go by.
  // Five UTF-16 units make it 10.
  textSize_ = static_cast<LONGLONG>(bytes.size());
  dirty_ = false;
  headers.clear();
  AddLockTokenHeader(lockObject(), headers);
  headers.emplace_back(kHeaderContentType, CComBSTR(L"application/vnd.halvorn.loc"));
  // Records beyond what a load takes back are only the zero records of
  // words past the last location (an append refuses real ones there).
  std::vector<HVRectStruct> sent(records_.begin(),
                                 records_.begin() + std::min(records_.size(), CHVWordLocations::kMostLocations));
  const std::string locations = EncodeLocations(sent);
  RequestContext context;
  // The context only points into locations, so that string has to outlive the SendRequest call.
  context.bodyData = reinterpret_cast<const uint8_t*>(locations.data());
  context.bodyLength = static_cast<ULONG>(locations.size());
  session->SendRequest(L"PUT", PartUrl(L"loc"), headers, context, 0);
  // A text put after the load has not been split yet; this brings words_ in line with what was
  // sent.
  BuildWords();
}

// Without a text the caller gets an empty string, not null.
HRESULT CHVText::get_Text(BSTR* pVal) {
  TraceA("CHVText::get_Text");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    *pVal = CopyOut(text_.value_or(L""));
    return S_OK;
  });
}

// Makes no request and does not load: the new text waits in memory, and dirty_ keeps a later load
// from overwriting it. Null is refused, while an empty string is a valid text.
HRESULT CHVText::put_Text(BSTR newVal) {
  TraceA("CHVText::put_Text");
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (newVal == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    std::wstring text = TextUpToZero(newVal);
    // The limit itself is already too large: 524287 units take 1048574 bytes and pass, 524288
    // units take 1048576 and are refused.
    if (StoredBytes(text) >= kMostTextBytes) throw kHrTextTooLarge;
    text_ = std::move(text);
    dirty_ = true;
    return S_OK;
  });
}

HRESULT CHVText::get_Document(IDispatch** pVal) {
  TraceA("CHVText::get_Document");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (owner_.empty() || !IsIdentified()) throw kHrNotIdentified;
    return getParent(pVal, owner_.dispatch());
  });
}

HRESULT CHVText::get_WordCount(LONG* pVal) {
  TraceA("CHVText::get_WordCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    *pVal = static_cast<LONG>(words_.size());
    return S_OK;
  });
}

// Index counts from 1, so 1 gives words_[0] and the word count gives the last one. The test for
// values below 1 comes before the cast to size_t, where a negative index would turn into a huge
// one. The caller gets the object from the list, not a copy.
HRESULT CHVText::get_Word(LONG Index, IDispatch** pVal) {
  TraceA("CHVText::get_Word");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    if (Index < 1 || static_cast<size_t>(Index) > words_.size()) throw kHrIndexOutOfRange;
    return words_[static_cast<size_t>(Index - 1)]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

namespace {

// Reads through the interface, since the word given to AppendWord may come from the caller; a null
// string counts as empty.
std::wstring WordText(IHVWord* word, bool delimiters) {
  CComBSTR text;
  HRESULT hr = delimiters ? word->get_TrailingDelimiters(&text) : word->get_Text(&text);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return std::wstring(text.m_str ? text.m_str : L"", text.Length());
}

}  // namespace

// Adds one word at the end, provided the longer text would split back into the same words. The
// checks on size, grouping and rectangle come before the new word touches text_, words_ or
// records_.
HRESULT CHVText::AppendWord(IDispatch* Word) {
  TraceA("CHVText::AppendWord");
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    CComQIPtr<IHVWord> word(Word);
    if (!word) throw static_cast<HRESULT>(E_INVALIDARG);
    const std::wstring t = WordText(word, false), d = WordText(word, true);
    const std::wstring current = text_.value_or(L"");
    if (StoredBytes(current) + StoredBytes(t) + StoredBytes(d) >= kMostTextBytes) throw kHrTextTooLarge;
    // Locations beyond what a load takes back are refused here, so that
    // every record written can be read again.
    if ((records_.size() + 1) * 8 > kMostLocationBytes) throw kHrLocationsTooLarge;
    const std::wstring s = t + d;
    if (s.empty()) {
      // A word with neither text nor delimiters is accepted only while the text is empty; behind
      // other words no split could find it again.
      if (!current.empty()) throw kHrEmptyWord;
      text_ = std::wstring();
      AddWord(L"", L"", HVRectStruct{0, 0, 0, 0});
      return S_OK;
    }
    std::wstring w, delims;
    cursor_.text = s;
    cursor_.position = 0;
    SplitWordAndDelimiters(cursor_, w, delims);
    // One split must use up the whole input. "two words" leaves "words" over and is refused as
    // more than one group.
    if (!cursor_.AtEnd()) throw kHrWordDelimiterGroups;
    if (!current.empty()) {
      // The last word of the text with its delimiters, then the new one:
      // two splits exactly.  Without a word list (a text put on a text
      // that loaded none) the last word is cut from the text itself.
      std::wstring last;
      if (!words_.empty()) {
        last = WordText(words_.back(), false) + WordText(words_.back(), true);
      } else {
        // Walks through all groups and keeps the latest, so "one two " ends with "two " in last.
        WordCursor whole{current, 0};
        while (!whole.AtEnd()) {
          size_t start = whole.position;
          SplitWordAndDelimiters(whole, w, delims);
          last.assign(current, start, whole.position - start);
        }
      }
      cursor_.text = last + s;
      cursor_.position = 0;
      // Joining shows whether the border holds: "one " and "two" split into two groups and pass,
      // but "one" and "two" melt into "onetwo", a single group, and are refused.
      SplitWordAndDelimiters(cursor_, w, delims);
      bool ok = !cursor_.AtEnd();
      // The second split runs only if something is left, so that the caller gets
      // kHrNoDelimiterBeforeWord and not kHrNoMoreWords.
      if (ok) {
        SplitWordAndDelimiters(cursor_, w, delims);
        ok = cursor_.AtEnd();
      }
      if (!ok) throw kHrNoDelimiterBeforeWord;
    }
    CComPtr<IDispatch> dimensions;
    HRESULT hr = word->get_Dimensions(&dimensions);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVRectangle> rectangle(dimensions);
    if (!rectangle) throw static_cast<HRESULT>(E_FAIL);
    HVRectStruct r{};
    hr = rectangle->get_Dimensions(&r);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    AddWord(t, d, r);
    // Kept as the location body stores it (16 bits each).
    const std::string stored = EncodeLocations({r});
    // One rectangle encodes to one record, so the first decoded element is the one to keep.
    records_.push_back(DecodeLocations(reinterpret_cast<const uint8_t*>(stored.data()), stored.size())[0]);
    text_ = current + s;
    dirty_ = true;
    // Tells the send that these records are the caller's, so it does not fetch stored ones over
    // them.
    recordsSet_ = true;
    return S_OK;
  });
}

// Loads first although everything is then dropped: otherwise the load made by the next send would
// bring the stored locations back. The deletion reaches the server with that send, as an empty
// text and an empty set of records.
HRESULT CHVText::DeleteAllWords() {
  TraceA("CHVText::DeleteAllWords");
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    text_.reset();
    words_.clear();
    records_.clear();
    dirty_ = true;
    recordsSet_ = true;
    return S_OK;
  });
}

// Goes by the stored size from the page or the last send and loads nothing, so a text that was put
// but not sent does not count yet.
HRESULT CHVText::get_IsEmpty(VARIANT_BOOL* pVal) {
  TraceA("CHVText::get_IsEmpty");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = textSize_ == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// Detach passes the new object's reference to the caller; without it the temporary pointer would
// release the object on return.
HRESULT CHVText::get_FileInfo(IDispatch** pVal) {
  TraceA("CHVText::get_FileInfo");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVFileInfo::CreateForDispatch(*this, CHVFileInfo::kPageText, textSize_, textFilePath_).Detach();
    return S_OK;
  });
}

// Needs a stored text: with a stored size of zero there is nothing to stream, and the call fails
// with kHrNoTextData.
HRESULT CHVText::get_ReadStream(IDispatch** pVal) {
  TraceA("CHVText::get_ReadStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    if (textSize_ == 0) throw kHrNoTextData;
    *pVal = CHVTextReadStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVText::get_WriteStream(IDispatch** pVal) {
  TraceA("CHVText::get_WriteStream");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    CheckWritable();
    *pVal = CHVTextWriteStream::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

// The answer is an empty string whatever the text is, but the load still runs first, so a load
// error reaches the caller.
HRESULT CHVText::get_MimeType(BSTR* pVal) {
  TraceA("CHVText::get_MimeType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsureTextLoaded();
    *pVal = CopyOut(L"");
    return S_OK;
  });
}

// Tests a single bit of the page flags: with flags 6 the answer is true, with 3 it is false.
HRESULT CHVText::get_IsAnsi(VARIANT_BOOL* pVal) {
  TraceA("CHVText::get_IsAnsi");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdFlags);
    *pVal = (flags_ & 4u) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// Gives the number copied when this object was made; a later change on the page object does not
// show here.
HRESULT CHVText::get_PageNum(LONG* pVal) {
  TraceA("CHVText::get_PageNum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVText, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = pageNum_;
    return S_OK;
  });
}

// ---- CHVWordStream ----

CComPtr<IDispatch> CHVWordStream::CreateForDispatch(IHVObjectImpl& database, BSTR initialText) {
  CComObject<CHVWordStream>* object = nullptr;
  ThrowIfFailed(CComObject<CHVWordStream>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVWordStream*>(object));
  object->InheritConnection(database);
  ThrowIfFailed(object->ResetText(initialText));
  return dispatch;
}

// Returns the word and its delimiters as one string, so the results joined in order give the
// original text again. Past the end it fails with kHrNoMoreWords, which get_HasNext lets the
// caller avoid.
HRESULT CHVWordStream::NextWord(BSTR* pVal) {
  TraceA("CHVWordStream::NextWord");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVWordStream, [&]() -> HRESULT {
    std::wstring word, delimiters;
    SplitWordAndDelimiters(cursor_, word, delimiters);
    *pVal = CopyOut(word + delimiters);
    return S_OK;
  });
}

HRESULT CHVWordStream::get_HasNext(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = cursor_.AtEnd() ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}

// Starts over with a new text. Null counts as empty, so get_HasNext is false at once. The full
// BSTR length is used, so unlike in TextUpToZero a zero character does not end the text.
HRESULT CHVWordStream::ResetText(BSTR NewText) {
  cursor_.text = NewText == nullptr ? std::wstring() : std::wstring(NewText, SysStringLen(NewText));
  cursor_.position = 0;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVText, CHVText)
OBJECT_ENTRY_AUTO(CLSID_HVWord, CHVWord)
OBJECT_ENTRY_AUTO(CLSID_HVWordStream, CHVWordStream)

}  // namespace repoclient::content
