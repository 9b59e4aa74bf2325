#include "wire/prop_val_reader.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "binary_values.h"
#include "oleauto.h"
#include "wire/base64.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "wire/http_url.h"
#include "wire/local_date.h"
#include "wire/multistatus.h"
#include "wire/namespaces.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/text_convert.h"
#include "wire/trace.h"
#include "wire/xml_names.h"
#include "pending_text.h"

namespace repoclient {
namespace {

constexpr ULONG kTemplateFieldId = 100407;
constexpr ULONG kNameId = 10001;
constexpr char kDavUri[] = "DAV:";
// The most children reserved for an element from the count its last
// namesake had.
constexpr size_t kMostChildrenReserved = 64;

// The canonical prefix of a namespace URI, or null for a foreign one.
const wchar_t* CanonicalPrefix(std::string_view uri) {
  static const std::string product = [] {
    std::string s;
    WideToUtf8(kProductNamespace, s);
    return s;
  }();
  static const std::string fields = [] {
    std::string s;
    WideToUtf8(kFieldsNamespace, s);
    return s;
  }();
  if (uri == kDavUri) return kDavPrefix;
  if (uri == product) return kProductPrefix;
  if (uri == fields) return kFieldsPrefix;
  return nullptr;
}

std::wstring Wide(std::string_view utf8) {
  std::wstring out;
  Utf8ToWide(utf8, out);  // libxml2 hands over valid UTF-8 only
  return out;
}

void SetError(VARIANT& v, SCODE code) { SetErrorValue(v, code); }

uint32_t NameHash(const wchar_t* prefix, std::string_view local) {
  uint32_t hash = 2166136261u ^ static_cast<uint32_t>(prefix[0]);  // FNV-1a
  for (char c : local) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

// The dictionary entries of the names this thread's readers have met, by
// canonical prefix and UTF-8 local name: an open-addressing table (a power
// of two long, at most half full), whose hash is cheap next to that of the
// dictionary's own map.  Kept from one reply to the next, so a small reply
// finds every name at once; bounded, so replies of many distinct names (a
// hostile one, say) ask the dictionary itself past the bound.
class NameTable {
 public:
  const PropDef* Find(const wchar_t* prefix, std::string_view local) {
    // A registration may have replaced the entries kept.
    if (const uint64_t now = PropertyGeneration(); now != generation_) {
      slots_.clear();
      count_ = 0;
      generation_ = now;
    }
    // The canonical prefixes are the three constants, so their addresses
    // tell them apart.
    if (slots_.empty()) slots_.resize(64);
    size_t mask = slots_.size() - 1;
    size_t at = NameHash(prefix, local) & mask;
    for (; slots_[at].prefix != nullptr; at = (at + 1) & mask)
      if (slots_[at].prefix == prefix && slots_[at].local == local) return slots_[at].def;
    const PropDef* def = FindPropertyByLocalName(prefix, local);
    if (count_ >= kMostNames) return def;
    slots_[at] = Slot{prefix, std::string(local), def};
    if (++count_ * 2 > slots_.size()) Grow();
    return def;
  }

 private:
  static constexpr size_t kMostNames = 2048;
  struct Slot {
    const wchar_t* prefix = nullptr;  // null: unused
    std::string local;
    const PropDef* def = nullptr;
  };
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (slot.prefix == nullptr) continue;
      size_t to = NameHash(slot.prefix, slot.local) & mask;
      while (slots_[to].prefix != nullptr) to = (to + 1) & mask;
      slots_[to] = std::move(slot);
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint64_t generation_ = 0;
};
thread_local NameTable names;

// What "%d" and its kin do: white space skipped, a sign, digits; the
// characters after the number are ignored.  False when no digit comes.
template <class T>
bool ReadNumber(std::string_view text, T* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  if (begin == end || *begin < '0' || *begin > '9') return false;
  if constexpr (std::is_floating_point_v<T>) {
    auto [stop, ec] = std::from_chars(begin, end, *out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return false;
    if (negative) *out = -*out;
    return stop != begin;
  } else {
    // Read with wrap-around into the width, as the C library's scan does.
    uint64_t v = 0;
    for (const char* p = begin; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    *out = static_cast<T>(negative ? 0 - v : v);
    return true;
  }
}

void SetDateFromText(std::string_view text, VARIANT& v, LocalDateCache* cache) {
  if (text.empty()) {
    v.vt = VT_NULL;
    return;
  }
  // Zero-terminated on the stack when short, as every date text is.
  char shortText[64];
  std::string longText;
  const char* zeroTerminated = shortText;
  if (text.size() < sizeof shortText) {
    std::memcpy(shortText, text.data(), text.size());
    shortText[text.size()] = 0;
  } else {
    longText.assign(text);
    zeroTerminated = longText.c_str();
  }
  bool gmt = false;
  FILETIME ft = ParseDateTextUtf8(kDateRfc1123, zeroTerminated, &gmt);
  bool local = !IsNullFileTime(ft) && !gmt;  // an RFC 1123 time without " GMT" is local already
  if (IsNullFileTime(ft)) ft = ParseDateTextUtf8(kDateIso8601, zeroTerminated, nullptr);
  if (IsNullFileTime(ft)) ft = ParseDateTextUtf8(kDateIsoSpace, zeroTerminated, nullptr);
  if (IsNullFileTime(ft)) return SetError(v, kValueMalformed);
  DATE date = 0;
  if (local) {
    if (!FileTimeToDate(ft, &date)) return SetError(v, kValueMalformed);
  } else {
    LocalDate converted = cache ? cache->Convert(ft) : FileTimeToLocalDate(ft);
    if (converted.failed) return SetError(v, kValueMalformed);
    date = converted.value;
  }
  v.vt = VT_DATE;
  v.date = date;
}

void SetBytesFromBase64(std::string_view text, VARIANT& v) {
  std::string zeroTerminated(text);
  uint8_t* bytes = nullptr;
  int count = Base64DecodeNarrow(zeroTerminated.c_str(), &bytes);
  if (count < 0) return SetError(v, kValueNoMemory);
  SetByteArrayValue(v, bytes, static_cast<size_t>(count));
  std::free(bytes);
  if (v.vt == VT_ERROR) SetError(v, kValueNoMemory);
}

// The path text of a plain href or path as a new BSTR (null when memory
// ran out); false when the text is of no plain form.
bool PlainPath(std::string_view text, bool repositoryForm, size_t* pathStart, BSTR* out) {
  wchar_t shortText[256];
  std::wstring longText;
  wchar_t* path = shortText;
  if (text.size() >= std::size(shortText)) {
    longText.resize(text.size() + 1);
    path = longText.data();
  }
  const long length = HttpUrl::PlainPathText(text, repositoryForm, pathStart, path);
  if (length < 0) return false;
  *out = SysAllocStringLen(path, static_cast<UINT>(length));
  return true;
}

// An href or path of the plain form (HttpUrl::PlainPathText): its path
// text (for a path, with "/" and "\" exchanged) becomes the value and the
// record keeps the URL as that text below the text's scheme and host,
// which the reply's hrefs share through `cache`.  False for any other text.
bool SetPlainUrlText(std::string_view text, PropVal& r, bool repositoryForm, UrlOriginCache* cache) {
  size_t pathStart = 0;
  BSTR out = nullptr;
  if (!PlainPath(text, repositoryForm, &pathStart, &out)) return false;
  if (out == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  UrlOrigin* origin = nullptr;
  if (pathStart > 0) {
    UrlOriginCache local;
    UrlOriginCache& shared = cache ? *cache : local;
    origin = shared.Get(text.substr(0, pathStart));
  }
  if (repositoryForm) r.SetPathText(out, origin);
  else r.SetHrefText(out, origin);
  return true;
}

// An href (kind 129) or, `repositoryForm`, a path (kind 130) from its
// text: a plain one as its path text, another parsed into its URL object
// (an href that does not parse keeps its text; such a path is malformed).
void SetUrlFromText(std::string_view text, PropVal& r, bool repositoryForm, UrlOriginCache* cache) {
  if (SetPlainUrlText(text, r, repositoryForm, cache)) return;
  if (!repositoryForm) {
    auto url = std::make_shared<HttpUrlHvso>();
    if (url->ParseUtf8(text)) r.SetHref(std::move(url));
    else SetBstrValue(r.value, Wide(text));
    return;
  }
  HttpUrlHvso url;
  if (!url.ParseUtf8(text)) return SetError(r.value, kValueMalformed);
  r.SetPath(std::make_shared<HttpUrlEntryPath>(url));
}

// With `texts`, `text` kept there as a pending value of `form`: true.
bool KeepPending(std::string_view text, PendingForm form, VARIANT& v, TextBlock* texts) {
  if (texts == nullptr || text.size() > kMostPendingBytes) return false;
  SetPendingText(v, text, form, texts);
  return true;
}

// A text's value by its form (not the URL forms).  Throws E_OUTOFMEMORY.
void SetTextValue(std::string_view text, PendingForm form, VARIANT& v) {
  switch (form) {
    case PendingForm::kAsIs:
      if (!SetAsciiBstr(text, Widen::kAsIs, v)) SetBstrValue(v, Wide(text));
      return;
    case PendingForm::kSwapped:
      if (!SetAsciiBstr(text, Widen::kSwapSeparators, v))
        SetBstrValue(v, SwapPathSeparators(std::wstring_view(Wide(text))));
      return;
    default:
      break;
  }
  if (SetAsciiBstr(text, Widen::kLineFeedsAsCrLf, v)) return;
  std::wstring wide = Wide(text);
  if (text.find('\n') == std::string_view::npos) {
    SetBstrValue(v, wide);
    return;
  }
  // A bare line feed travels as CR LF in the object model.
  std::wstring lines;
  lines.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) lines.push_back(L'\r');
    lines.push_back(wide[i]);
  }
  SetBstrValue(v, lines);
}

// The text's value now, or (with `texts`) kept pending in the block.
void SetText(std::string_view text, PendingForm form, VARIANT& v, TextBlock* texts) {
  if (!KeepPending(text, form, v, texts)) SetTextValue(text, form, v);
}

// The dates' zone offsets and the hrefs' origins that this thread's
// conversions of one reply's pending values share, begun anew for each
// reply (on the heap: the module's thread-locals must fit the static TLS
// block).
struct ReplyCaches {
  uint64_t reply = 0;  // the block's serial number
  LocalDateCache dates;
  UrlOriginCache origins;
};

ReplyCaches& CachesOf(const TextBlock* block) {
  thread_local std::unique_ptr<ReplyCaches> kept;
  if (!kept) kept = std::make_unique<ReplyCaches>();
  if (kept->reply != block->Serial()) {
    kept->reply = block->Serial();
    kept->dates = LocalDateCache{};
    kept->origins.Reset();
  }
  return *kept;
}

}  // namespace

void MakePendingValue(const VARIANT& pending, PropVal& out) noexcept {
  const std::string_view text = PendingBytes(pending);
  const PendingForm form = PendingFormOf(pending);
  try {
    switch (form) {
      case PendingForm::kHref:
      case PendingForm::kPath:
        return SetUrlFromText(text, out, form == PendingForm::kPath, &CachesOf(PendingBlock(pending)).origins);
      case PendingForm::kDate:
        return SetDateFromText(text, out.value, &CachesOf(PendingBlock(pending)).dates);
      case PendingForm::kListPath: {
        std::wstring scratch;
        SetAsciiPath(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), scratch);
        return;
      }
      default:
        return SetTextValue(text, form, out.value);
    }
  } catch (...) {
    out.href.reset();
    out.path.reset();
    if (out.value.vt != VT_EMPTY) VariantClear(&out.value);
    SetError(out.value, kValueNoMemory);
  }
}

UrlOrigin* UrlOriginCache::Get(std::string_view text) {
  if (last_ == nullptr || last_->Text() != text) {
    if (last_) last_->Release();
    last_ = UrlOrigin::Create(text);
  }
  return last_;
}

void UrlOriginCache::Reset() {
  if (last_) std::exchange(last_, nullptr)->Release();
}

UrlOriginCache::~UrlOriginCache() { Reset(); }

void SetValueFromText(std::string_view text, PropVal& r, const PropDef& def) {
  SetValueFromText(text, r, def, nullptr);
}

void SetValueFromText(std::string_view text, PropVal& r, const PropDef& def, LocalDateCache* localDates) {
  SetValueFromText(text, r, def, localDates, nullptr);
}

void SetValueFromText(std::string_view text, PropVal& r, const PropDef& def, LocalDateCache* localDates,
                      UrlOriginCache* cache, TextBlock* texts) {
  r.id = def.id;
  r.type = def.kind;
  VARIANT& v = r.value;
  if (v.vt != VT_EMPTY) VariantClear(&v);
  switch (def.kind) {
    case kKindElement:
      if (!text.empty()) {
        PropVal name(kNameId, kKindElement);
        SetText(text, PendingForm::kAsIs, name.value, texts);
        r.AddChild(std::move(name));
      }
      break;
    case kKindI2:
    case kKindI4:
    case kKindUI4: {
      if (text.empty()) return SetError(v, kValueEmpty);
      int32_t n = 0;
      if (!ReadNumber(text, &n)) return SetError(v, kValueMalformed);
      v.vt = def.kind;
      v.lVal = n;
      break;
    }
    case kKindI8:
    case kKindUI8: {
      if (text.empty()) return SetError(v, kValueEmpty);
      int64_t n = 0;
      if (!ReadNumber(text, &n)) return SetError(v, kValueMalformed);
      v.vt = def.kind;
      v.llVal = n;
      break;
    }
    case kKindR4: {
      if (text.empty()) return SetError(v, kValueEmpty);
      float f = 0;
      if (!ReadNumber(text, &f)) return SetError(v, kValueMalformed);
      v.vt = VT_R4;
      v.fltVal = f;
      break;
    }
    case kKindR8: {
      if (text.empty()) return SetError(v, kValueEmpty);
      double d = 0;
      // A text with no number at all reads as 0; one out of range is malformed.
      size_t i = 0;
      while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
      std::string_view rest = text.substr(i);
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
      if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9' && !ReadNumber(text, &d)) return SetError(v, kValueMalformed);
      v.vt = VT_R8;
      v.dblVal = d;
      break;
    }
    case kKindBool: {
      if (text.empty()) return SetError(v, kValueEmpty);
      if (text == "0" || text == "F" || text == "f" || text == "false") {
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_FALSE;
      } else if (text == "1" || text == "T" || text == "t" || text == "true") {
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
      } else {
        return SetError(v, kValueMalformed);
      }
      break;
    }
    case kKindDate:
    case kKindLocalDate:
      // Converted when first read (the local-time conversion is the dear
      // part); an empty text is null at once.
      if (text.empty() || !KeepPending(text, PendingForm::kDate, v, texts)) SetDateFromText(text, v, localDates);
      break;
    case kKindText:
      SetText(text, PendingForm::kText, v, texts);
      break;
    case kKindHref:
    case kKindPath: {
      // Checked and made when first read; an empty href is none at once.
      const bool repositoryForm = def.kind == kKindPath;
      if (text.empty() && !repositoryForm) break;
      if (KeepPending(text, repositoryForm ? PendingForm::kPath : PendingForm::kHref, v, texts)) break;
      SetUrlFromText(text, r, repositoryForm, cache);
      break;
    }
    case kKindName:
      SetText(text, PendingForm::kSwapped, v, texts);
      break;
    case kKindBytes:
      SetBytesFromBase64(text, v);
      break;
    default:
      break;
  }
  // Byte values share the list bit but are no lists.
  if (IsListKind(def.kind) && !r.children) r.children = PropListRef::Make();
}

namespace {

// The text and stack buffers of this thread's last reader, handed to the
// next one so that a small reply allocates none of them anew.  A reader
// inside another's callbacks simply starts with empty ones.
struct SpareBuffers {
  std::string text;
  std::vector<PropValReader::OpenElement> open;
  std::unique_ptr<PropValReader::KnownName[]> names;
  uint64_t namesGeneration = 0;
  uint64_t namesDictionary = 0;
};
thread_local SpareBuffers spareBuffers;

// Buffers past these sizes are not kept for the next reply.
constexpr size_t kMostKeptText = 64 * 1024;
// The names of a reply are few: a table of the hash's top six bits.
constexpr size_t kNameSlots = 64;

}  // namespace

PropValReader::PropValReader()
    : text_(std::move(spareBuffers.text)), open_(std::move(spareBuffers.open)) {
  // The names the thread's last reader found hold for this one while both
  // read with one dictionary (the table is checked against the property
  // dictionary before the first piece, as a table of its own would be).
  if (spareBuffers.names && spareBuffers.namesDictionary == Dictionary()) {
    elementNames_ = std::move(spareBuffers.names);
    namesGeneration_ = spareBuffers.namesGeneration;
    namesDictionary_ = spareBuffers.namesDictionary;
  }
  text_.clear();
  open_.clear();
}

PropValReader::~PropValReader() {
  if (texts_) {
    texts_->Close();
    texts_->Release();
  }
  if (text_.capacity() <= kMostKeptText && text_.capacity() > spareBuffers.text.capacity())
    spareBuffers.text = std::move(text_);
  if (open_.capacity() > spareBuffers.open.capacity()) spareBuffers.open = std::move(open_);
  if (elementNames_) {
    spareBuffers.names = std::move(elementNames_);
    spareBuffers.namesGeneration = namesGeneration_;
    spareBuffers.namesDictionary = namesDictionary_;
  }
}

void PropValReader::OnFeed() {
  // A registration may have replaced the entries the table points to; the
  // dictionary is the parser's for its whole life.
  if (!elementNames_ || namesGeneration_ != PropertyGeneration() || namesDictionary_ != Dictionary()) {
    if (!elementNames_) elementNames_ = std::make_unique<KnownName[]>(kNameSlots);
    else std::fill_n(elementNames_.get(), kNameSlots, KnownName{});
    namesGeneration_ = PropertyGeneration();
    namesDictionary_ = Dictionary();
  }
}

void PropValReader::OnStartDocument() {
  open_.clear();
  rowsRoot_ = false;
  result_ = std::make_shared<PropVal>(0, kKindNone);
}

void PropValReader::OnEndDocument() {
  // Lists grown from here on (by callers) keep their records on the heap.
  if (texts_) texts_->Close();
}

void PropValReader::OnStartElement(const ElementName& name, const Attributes& attributes) {
  text_.clear();
  if (skipDepth_ != -1 && depth() > skipDepth_) return;
  // The names of a reply are few: each is worked out once (the table is
  // made and checked by OnFeed).
  const bool prefixed = name.prefix != nullptr;
  const auto key = reinterpret_cast<uintptr_t>(name.local);
  // The dictionary packs its names a few bytes apart: every bit counts.
  const uint64_t mixed = (key ^ reinterpret_cast<uintptr_t>(name.uri) << 1) * 0x9E3779B97F4A7C15ull;
  // Two slots a name: the names of one reply rarely meet three to a pair.
  auto same = [&](const KnownName& slot) {
    return slot.local == name.local && slot.uri == name.uri && slot.prefixed == prefixed;
  };
  KnownName* first = &elementNames_[mixed >> 58];
  KnownName* second = &elementNames_[((mixed >> 58) + 1) % kNameSlots];
  KnownName* slot = first;
  if (!same(*first) && (same(*second) || (first->local != nullptr && second->local == nullptr))) slot = second;
  KnownName& known = *slot;
  if (!same(known) || key == 0) {
    known = KnownName{name.local, name.uri, prefixed, prefixed ? CanonicalPrefix(name.Uri()) : nullptr, nullptr};
    if (known.prefix != nullptr) {
      known.def = Lookup(known.prefix, name.Local());
      if (known.def == nullptr && known.prefix == kFieldsPrefix) known.def = FindPropertyById(kTemplateFieldId);
    }
  }
  const wchar_t* prefix = known.prefix;
  if (prefix == nullptr) {
    skipDepth_ = depth();
    return;
  }
  const PropDef* def = known.def;
  if (def == nullptr || (depth() > 0 && open_.empty())) {
    skipDepth_ = depth();
    return;
  }
  budget_.Charge(sizeof(PropVal));
  PropVal* current = result_.get();
  if (depth() > 0) {
    // Appended in place: the record is filled where it stays.
    PropVal* parent = open_.back().record;
    if (!parent->children) {
      parent->children = PropListRef::MakeIn(Texts(), ChildHint(parent->id));
    }
    current = &parent->children.raw()->emplace_back(def->id, kKindElement);
  } else {
    rowsRoot_ = convertRows_ && def->id == kIdMultiStatus;
  }
  for (const auto& [attributeName, value] : attributes) {
    const PropDef* attributeDef = Lookup(prefix, attributeName);
    if (attributeDef == nullptr) {
      if (IsTraceOn()) TraceW(L"Internal error: Unknown attribute %ls:%ls", prefix, Wide(attributeName).c_str());
      continue;
    }
    budget_.Charge(sizeof(PropVal) + 3 * value.size());
    if (!current->properties) current->properties = PropListRef::MakeIn(Texts(), 5);
    PropList& list = *current->properties.raw();
    PropVal& attribute = list.emplace_back(attributeDef->id, kKindElement);
    SetValueFromText(value, attribute, *attributeDef, &localDates_, &origins_, Texts());
    if (IsPendingText(attribute.value)) NotePending(list, attribute);
  }
  open_.push_back(OpenElement{current, def});
  textClosed_ = false;
}

TextBlock* PropValReader::MakeTexts() {
  texts_ = TextBlock::Create();
  return texts_;
}

const PropDef* PropValReader::Lookup(const wchar_t* prefix, std::string_view local) {
  return names.Find(prefix, local);
}

size_t PropValReader::ChildHint(ULONG id) const {
  for (size_t i = 0; i < childCountsUsed_; ++i)
    if (childCounts_[i].id == id) return childCounts_[i].count;
  return 5;
}

void PropValReader::KeepChildCount(ULONG id, size_t count) {
  for (size_t i = 0; i < childCountsUsed_; ++i) {
    if (childCounts_[i].id == id) {
      childCounts_[i].count = static_cast<uint32_t>(count);
      return;
    }
  }
  if (childCountsUsed_ < std::size(childCounts_))
    childCounts_[childCountsUsed_++] = ChildCount{id, static_cast<uint32_t>(count)};
}

void PropValReader::OnCharacters(std::string_view text) {
  if (textClosed_ || (skipDepth_ != -1 && depth() > skipDepth_)) return;
  // The text's bytes here and its UTF-16 copy to come.
  budget_.Check(3 * (text_.size() + text.size()));
  text_.append(text);
}

void PropValReader::OnEndElement(const ElementName& name) {
  if (skipDepth_ != -1) {
    if (depth() > skipDepth_) return;
    if (depth() == skipDepth_) {
      skipDepth_ = -1;
      return;
    }
  }
  if (open_.empty()) return;
  const OpenElement element = open_.back();
  const PropDef* def = element.def;
  PropVal* record = element.record;
  if (def->id == kTemplateFieldId) {
    std::wstring field = UnescapeXmlName(name.Local());
    SysFreeString(record->name);
    record->name = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    if (record->name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  budget_.Charge(2 * text_.size());
  // The root's own value is made at once: it is no list's.
  const bool root = open_.size() == 1;
  SetValueFromText(text_, *record, *def, &localDates_, &origins_, root ? nullptr : Texts());
  if (IsPendingText(record->value)) NotePending(*open_[open_.size() - 2].record->children.raw(), *record);
  // A list its reservation did not fit tells the next namesake its size
  // (a response of two children then takes two slots, not five).
  if (const PropList* children = record->children.raw(); children && children->size() != children->capacity())
    KeepChildCount(record->id, std::min<size_t>(children->size(), kMostChildrenReserved));
  if (rowsRoot_) ConvertRow(*record);
  text_.clear();
  open_.pop_back();
  textClosed_ = true;
}

void PropValReader::ConvertRow(PropVal& record) {
  // A multistatus holds responses only; its root keeps nothing but rows.
  if (open_.size() == 2) {
    if (record.id != kIdResponse) throw kHrBadResponse;
    ConvertMultiStatusResponse(record, Texts());
    ++rows_;
  } else if (open_.size() == 1) {
    if (record.GetChildCount() != 0) {
      if (record.GetChildCount() != rows_) throw kHrBadResponse;
      KeepRowsOnly(record);
    }
    rowsConverted_ = true;
  }
}

void PropValReader::OnMessage(int level, const std::string& message) {
  if (level == 0) return;
  if (IsTraceOn()) TraceA("XML reply rejected: %s", message.c_str());
  throw kHrBadResponse;
}

}  // namespace repoclient
