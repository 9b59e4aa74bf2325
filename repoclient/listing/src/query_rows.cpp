#include "query_rows.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>

#include "listing/query_result.h"
#include "winbase.h"
#include "wire/com_errors.h"
#include "wire/date_text.h"
#include "wire/multistatus.h"
#include "wire/namespaces.h"
#include "wire/prop_kinds.h"
#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"

namespace repoclient {

namespace {

constexpr ULONG kIdQueryResult = 100846, kIdSrhRow = 100841, kIdColName = 100844, kIdColType = 100845,
                kIdColIsNull = 100878;

constexpr HRESULT kHrInvalidConversion = Hr(0x80040385u);

// The value elements of a row: their local names and ids.
struct ValueElement {
  std::string_view local;
  ULONG id;
};
constexpr ValueElement kValueElements[] = {
    {"colint", 100847},  {"colstr", 100848},  {"coldate", 100849}, {"colbool", 100850},
    {"coltrustee", 100851}, {"colint8", 100852}, {"coldec", 100853}, {"colpath", 100854},
    {"colclob", 100866}, {"colblob", 100867}, {"colsid", 100876},
};

// The value element of a row for each result type (0: none).
ULONG ValueElementOf(Query_Data_Type type) {
  switch (type) {
    case QUERY_DATA_TYPE_INT: return 100847;
    case QUERY_DATA_TYPE_STRING: return 100848;
    case QUERY_DATA_TYPE_DATE: return 100849;
    case QUERY_DATA_TYPE_BOOL: return 100850;
    case QUERY_DATA_TYPE_TRUSTEE: return 100851;
    case QUERY_DATA_TYPE_INT8: return 100852;
    case QUERY_DATA_TYPE_DECIMAL: return 100853;
    case QUERY_DATA_TYPE_PATH: return 100854;
    case QUERY_DATA_TYPE_CLOB: return 100866;
    case QUERY_DATA_TYPE_BLOB: return 100867;
    case QUERY_DATA_TYPE_SID: return 100876;
    default: return 0;
  }
}

VARTYPE ValueType(Query_Data_Type type) {
  switch (type) {
    case QUERY_DATA_TYPE_INT: return VT_I4;
    case QUERY_DATA_TYPE_DATE: return VT_DATE;
    case QUERY_DATA_TYPE_BOOL: return VT_BOOL;
    case QUERY_DATA_TYPE_INT8: return VT_I8;
    default: return VT_BSTR;
  }
}

// A record's value as `vt`, moved out of it (an element without text is
// an empty text); one that does not convert is a bad reply.
void TakeValue(PropVal& record, VARTYPE vt, CComVariant& out) {
  out.Clear();
  if (record.value.vt == vt) {
    out.Attach(&record.value);
  } else if (record.value.vt == VT_EMPTY && vt == VT_BSTR) {
    out = L"";
  } else if (FAILED(VariantChangeType(&out, &record.value, 0, vt))) {
    throw kHrBadResponse;
  }
}

// A required part's failure as the record tree reports it: a value that
// did not convert raises its code.
void ThrowIfError(const PropVal& record) {
  if (record.value.vt != VT_ERROR) return;
  const SCODE code = record.value.scode;
  if (code < 0) throw static_cast<HRESULT>(code);
  ThrowClientError(static_cast<uint16_t>(code & 0xFFFF));
}

LONG RequiredLong(PropVal& record) {
  ThrowIfError(record);
  CComVariant value;
  TakeValue(record, VT_I4, value);
  return value.lVal;
}

// The value of a short run of decimal digits (with a minus sign), the
// form integers are written in; false for any other text.
template <class Int>
bool PlainInteger(std::string_view text, size_t mostDigits, Int* out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > mostDigits) return false;
  Int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = static_cast<Int>(v * 10 + (c - '0'));
  }
  *out = negative ? static_cast<Int>(-v) : v;
  return true;
}

// An attribute's or value's integer as the record tree makes it.
LONG LongOf(std::string_view text, ULONG id) {
  LONG n = 0;
  if (PlainInteger(text, 9, &n)) return n;
  PropVal record(id, kKindElement);
  SetValueFromText(text, record, *FindPropertyById(id));
  return RequiredLong(record);
}

// A value element's kind as the plain road converts it.
int KindOfValueElement(ULONG id) {
  switch (id) {
    case 100847: return kKindI4;
    case 100852: return kKindI8;
    case 100849: return kKindDate;
    case 100850: return kKindBool;
    default: return kKindText;
  }
}

// A date of the one form servers write, "Thu, 01 Jan 1970 00:00:01 GMT",
// as the general reader converts it (a UTC time to the local zone's);
// false for any other text and for a date that does not convert (the
// general reader then says why).
bool PlainDate(std::string_view t, LocalDateCache& dates, DATE* out) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return false;
  for (size_t i = 0; i < 3; ++i)
    if (!((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) return false;
  unsigned notDigit = 0;
  auto two = [&](size_t at) {
    const unsigned high = static_cast<unsigned char>(t[at]) - unsigned{'0'};
    const unsigned low = static_cast<unsigned char>(t[at + 1]) - unsigned{'0'};
    notDigit |= (high > 9 ? 1u : 0u) | (low > 9 ? 1u : 0u);
    return static_cast<int>((high * 10 + low) & 0xFF);
  };
  const int year = two(12) * 100 + two(14), day = two(5), hour = two(17), minute = two(20), second = two(23);
  int month = 0;
  for (size_t m = 0; m < 12 && month == 0; ++m)
    if (t[8] == kMonths[3 * m] && t[9] == kMonths[3 * m + 1] && t[10] == kMonths[3 * m + 2]) month = static_cast<int>(m) + 1;
  if (notDigit != 0 || month == 0) return false;
  const FILETIME utc = UtcFieldsToFileTime(year, month, day, hour, minute, second);
  if (IsNullFileTime(utc)) return false;
  const LocalDate local = dates.Convert(utc);
  if (local.failed) return false;
  *out = local.value;
  return true;
}

// The value of a cell's text of the forms servers write (ASCII texts
// without line feeds, the booleans' letters and digits, dates of the one
// form) made straight, as the general reader would make it for the value
// element; false for any other text, which the general reader converts.
bool PlainValue(std::string_view text, VARTYPE vt, LocalDateCache& dates, CComVariant& out) {
  switch (vt) {
    case VT_BSTR: {
      BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
      if (b == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || c == '\n') {
          SysFreeString(b);
          return false;
        }
        b[i] = static_cast<wchar_t>(c);
      }
      if (out.vt != VT_EMPTY) out.Clear();
      out.vt = VT_BSTR;
      out.bstrVal = b;
      return true;
    }
    case VT_BOOL: {
      const bool no = text == "F" || text == "0" || text == "f" || text == "false";
      if (!no && text != "T" && text != "1" && text != "t" && text != "true") return false;
      if (out.vt != VT_EMPTY) out.Clear();
      out.vt = VT_BOOL;
      out.boolVal = no ? VARIANT_FALSE : VARIANT_TRUE;
      return true;
    }
    case VT_DATE: {
      DATE date = 0;
      if (!PlainDate(text, dates, &date)) return false;
      if (out.vt != VT_EMPTY) out.Clear();
      out.vt = VT_DATE;
      out.date = date;
      return true;
    }
    default:
      return false;
  }
}

// Whether the dictionary names the batch's elements and attributes as the
// plain road reads them (checked again after any registration).
bool DictionaryIsPlain() {
  thread_local uint64_t checked = 0;
  thread_local bool plain = false;
  if (checked == PropertyGeneration() && checked != 0) return plain;
  auto is = [](ULONG id, std::string_view local, int kind) {
    const PropDef* def = FindPropertyById(id);
    if (def == nullptr || def->prefix != L"HV" || def->localName.size() != local.size()) return false;
    for (size_t i = 0; i < local.size(); ++i)
      if (def->localName[i] != static_cast<wchar_t>(local[i])) return false;
    return kind < 0 || def->kind == kind;
  };
  plain = is(kIdQueryResult, "query-result", -1) && is(kIdSrhRow, "srhrow", -1) && is(100842, "srhcol", -1) &&
          is(kIdColName, "colname", kKindText) && is(kIdColType, "coltype", kKindI4) &&
          is(kIdColIsNull, "colisnull", kKindI4);
  for (const ValueElement& e : kValueElements)
    plain = plain && is(e.id, e.local, KindOfValueElement(e.id));
  checked = PropertyGeneration();
  return plain;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a text holds as they stand whatever ends it: printable ASCII
// but for the markup characters and the quotes.
constexpr auto kPlainTextByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '<' && c != '>' && c != '&' && c != '"' && c != '\'';
  return plain;
}();

// How many of the eight bytes at `p` are plain text bytes (kPlainTextByte)
// before the first that is not; 8 when all are.  Each test marks the high
// bit of the bytes it finds; a borrow can mark a byte wrongly only above
// one rightly marked, so the lowest mark is exact.
size_t PlainBytesOfWord(const char* p) {
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  auto zeroBytes = [](uint64_t y) { return (y - kOnes) & ~y & kHighs; };
  const uint64_t marked = (x & kHighs) | ((x - 0x20 * kOnes) & ~x & kHighs) | zeroBytes(x ^ ('<' * kOnes)) |
                          zeroBytes(x ^ ('>' * kOnes)) | zeroBytes(x ^ ('&' * kOnes)) | zeroBytes(x ^ ('"' * kOnes)) |
                          zeroBytes(x ^ ('\'' * kOnes));
  if (marked == 0) return 8;
  const int bit = std::endian::native == std::endian::little ? std::countr_zero(marked) : std::countl_zero(marked);
  return static_cast<size_t>(bit) / 8;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The character a well-formed XML document may hold.
bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether the `n` bytes at `a` and `b` are the same, compared in words of
// 8, 4, 2 and 1 bytes (`n` a constant, the loop unrolls to a few loads).
template <size_t n>
bool SameWords(const char* a, const char* b) {
  size_t i = 0;
  auto same = [&](auto word) {
    decltype(word) x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    i += sizeof x;
    return x == y;
  };
  while (i + 8 <= n)
    if (!same(uint64_t{})) return false;
  if (i + 4 <= n && !same(uint32_t{})) return false;
  if (i + 2 <= n && !same(uint16_t{})) return false;
  return i == n || same(uint8_t{});
}

// A reading of the plain form.  Every step answers false where the
// document leaves that form (or is not well-formed): the caller then
// reads it with the general reader.
class PlainScanner {
 public:
  explicit PlainScanner(std::string_view body) : s_(body) {}

  bool AtEnd() const { return at_ == s_.size(); }
  size_t At() const { return at_; }
  // The name `local` next, whole (not the start of a longer name): taken.
  bool TakeName(std::string_view local) {
    const size_t start = at_;
    if (!TakeSame(local)) return false;
    if (at_ < s_.size() && (IsNameChar(s_[at_]) || s_[at_] == ':')) {
      at_ = start;
      return false;
    }
    return true;
  }
  // The bytes from `start` to here.
  std::string_view Since(size_t start) const { return s_.substr(start, at_ - start); }
  // The bytes `seen` next (taken).
  bool TakeSame(std::string_view seen) {
    if (seen.empty() || s_.size() - at_ < seen.size() || std::memcmp(s_.data() + at_, seen.data(), seen.size()) != 0)
      return false;
    at_ += seen.size();
    return true;
  }
  void SkipSpace() {
    while (at_ < s_.size() && IsSpace(s_[at_])) ++at_;
  }
  // The literal `text` next (taken); its length known here, the
  // comparison is a few word loads.
  template <size_t N>
  bool Take(const char (&text)[N]) {
    constexpr size_t n = N - 1;
    if (s_.size() - at_ < n || !SameWords<n>(s_.data() + at_, text)) return false;
    at_ += n;
    return true;
  }

  // A name of plain characters (a prefix's colon included).
  std::string_view Name() {
    const size_t start = at_;
    while (at_ < s_.size() && (IsNameChar(s_[at_]) || s_[at_] == ':')) ++at_;
    std::string_view name = s_.substr(start, at_ - start);
    if (name.empty() || name.front() == ':' || name.back() == ':' || (name[0] >= '0' && name[0] <= '9') ||
        name[0] == '-' || name[0] == '.' || name.find(':') != name.rfind(':'))
      return {};
    return name;
  }

  // One attribute `name="value"` after white space; false at the end of
  // the start tag (then `*end` is ">" or "/>") or off the form.
  bool Attribute(std::string_view* name, std::string_view* value, std::string_view* end, bool* ok) {
    const size_t before = at_;
    SkipSpace();
    if (Take(">")) {
      *end = ">";
      return false;
    }
    if (Take("/>")) {
      *end = "/>";
      return false;
    }
    *ok = at_ > before;
    if (!*ok) return false;
    *name = Name();
    SkipSpace();
    if (name->empty() || !Take("=")) return *ok = false;
    SkipSpace();
    if (at_ == s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return *ok = false;
    const char quote = s_[at_++];
    if (!Text(quote, true, value)) return *ok = false;
    ++at_;  // the quote
    return true;
  }

  // The text up to `stop` (not taken), its references resolved; white
  // space that the general reader would normalise or join, markup that
  // is not plain text, bytes that are not UTF-8 and characters XML does
  // not allow leave the form.
  bool Text(char stop, bool attribute, std::string_view* out) {
    const size_t start = at_;
    std::string* decoded = nullptr;
    size_t copied = start;  // bytes before this are in `decoded`
    while (at_ < s_.size()) {
      // Most bytes of a batch's texts are of this kind: no markup, no
      // quote, no control, ASCII; they are passed eight at a time, up to
      // the first of another kind.
      if (s_.size() - at_ >= 8) {
        const size_t plain = PlainBytesOfWord(s_.data() + at_);
        at_ += plain;
        if (plain == 8) continue;
      }
      const unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (kPlainTextByte[c]) {
        ++at_;
        continue;
      }
      if (c == static_cast<unsigned char>(stop)) break;
      if (c == '<' || (attribute && (c == '\t' || c == '\n'))) return false;
      if (c == '>' && at_ >= start + 2 && s_[at_ - 1] == ']' && s_[at_ - 2] == ']') return false;
      if (c == '&') {
        if (decoded == nullptr) decoded = &texts_.emplace_back();
        decoded->append(s_.substr(copied, at_ - copied));
        if (!Reference(*decoded)) return false;
        copied = at_;
        continue;
      }
      if (c < 0x80) {
        if (c < 0x20 && c != '\t' && c != '\n') return false;
        ++at_;
        continue;
      }
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (length == 0 || at_ + length > s_.size()) return false;
      uint32_t v = c & (0x7F >> length);
      for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(s_[at_ + i]);
        if ((next & 0xC0) != 0x80) return false;
        v = (v << 6) | (next & 0x3F);
      }
      static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      if (v < kLeast[length] || !IsXmlChar(v)) return false;
      at_ += length;
    }
    if (at_ == s_.size()) return false;
    if (decoded == nullptr) {
      *out = s_.substr(start, at_ - start);
    } else {
      decoded->append(s_.substr(copied, at_ - copied));
      *out = *decoded;
    }
    return true;
  }

 private:
  // An entity or character reference at '&', appended as its character.
  bool Reference(std::string& out) {
    const char entity = Take("&lt;") ? '<' : Take("&gt;") ? '>' : Take("&amp;") ? '&' : Take("&quot;") ? '"'
                      : Take("&apos;") ? '\'' : 0;
    if (entity != 0) {
      out += entity;
      return true;
    }
    if (!Take("&#")) return false;
    const bool hex = Take("x");
    uint32_t v = 0;
    size_t digits = 0;
    for (; at_ < s_.size() && s_[at_] != ';'; ++at_, ++digits) {
      const char c = s_[at_];
      int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0 || digits >= 8) return false;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (digits == 0 || !Take(";") || !IsXmlChar(v)) return false;
    AppendUtf8(out, v);
    return true;
  }

  std::string_view s_;
  size_t at_ = 0;
  // Texts whose references were resolved (stable addresses).
  std::deque<std::string> texts_;
};

}  // namespace

// The conversions of the attributes a column's cell had in the row
// before, kept by the addresses of their texts: a start tag repeated byte
// for byte is scanned to the texts of the row it was first read in, and
// the same texts convert the same.
struct QueryRows::Converted {
  std::string_view name, type, isNull;
  uint32_t nameIndex = 0;
  Query_Data_Type queryType = QUERY_DATA_TYPE_UNKNOWN;
  LONG nullFlag = 0;
};

void QueryRows::Clear() {
  // The spares stay fewer than twice the cells of a batch.
  if (spare_.size() > cells_.size()) spare_.resize(cells_.size());
  for (QueryCell& cell : cells_)
    if (cell.column) spare_.push_back(std::move(cell.column));
  cells_.clear();
  ends_.clear();
  names_.clear();
}

uint32_t QueryRows::NameIndex(std::string_view utf8) {
  // A batch's columns repeat their few names: the last ones are looked
  // at, and a name not among them is added again (the work per cell stays
  // bounded whatever a reply holds).
  for (size_t i = names_.size(), seen = 0; i-- > 0 && seen < kNamesLookedAt; ++seen)
    if (names_[i].fromBytes && names_[i].bytes == utf8) return static_cast<uint32_t>(i);
  PropVal record(kIdColName, kKindElement);
  SetValueFromText(utf8, record, *FindPropertyById(kIdColName));
  ThrowIfError(record);
  CComVariant text;
  TakeValue(record, VT_BSTR, text);
  Name& name = names_.emplace_back();
  name.text.Attach(text.bstrVal);
  text.vt = VT_EMPTY;
  name.bytes = utf8;
  name.fromBytes = true;
  return static_cast<uint32_t>(names_.size() - 1);
}

bool QueryRows::ReadBatch(std::string_view body) {
  if (ReadPlain(body)) return true;
  // The general road: the record tree of the whole reply, as any XML reply
  // is read.
  PropValReader reader;
  if (!body.empty()) reader.ParseLast(body.data(), body.size());
  reader.Finish();
  std::shared_ptr<PropVal> tree = reader.TakeResult();
  if (!tree || tree->id == 0 || tree->id == kIdMultiStatus) throw kHrBadResponse;
  CheckMultiStatusReply(*tree);
  if (tree->id != kIdQueryResult) throw kHrBadResponse;
  if (tree->children)
    for (const PropVal& row : *tree->children)
      if (row.id == kIdSrhRow) ReadRecord(row);
  return false;
}

bool QueryRows::ReadPlain(std::string_view body) {
  if (!DictionaryIsPlain()) return false;
  PlainScanner scan(body);
  if (!scan.Take("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) scan.Take("<?xml version=\"1.0\"?>");
  scan.SkipSpace();
  if (!scan.Take("<HV:query-result")) return false;
  std::string_view name, value, end;
  bool ok = true, product = false;
  std::vector<std::string_view> declared;
  while (scan.Attribute(&name, &value, &end, &ok)) {
    // Namespace declarations only, the product's prefix bound to the
    // product's namespace.
    if (name != "xmlns" && name.substr(0, 6) != "xmlns:") return false;
    if (name == "xmlns:xml" || name == "xmlns:xmlns" || name == "xmlns:" || value.empty()) return false;
    for (std::string_view d : declared)
      if (d == name) return false;
    declared.push_back(name);
    if (name == "xmlns:HV") {
      std::string_view uri = value;
      constexpr std::wstring_view kProduct = kProductNamespace;
      if (uri.size() != kProduct.size()) return false;
      for (size_t i = 0; i < uri.size(); ++i)
        if (static_cast<wchar_t>(uri[i]) != kProduct[i]) return false;
      product = true;
    }
  }
  if (!ok || !product) return false;

  std::vector<Scanned>& cells = scanned_;
  std::vector<size_t>& ends = scannedEnds_;
  cells.clear();
  ends.clear();
  // The start tag of each column of the row before (its bytes after
  // "<HV:srhcol", up to its ">") with its attributes: a batch's rows
  // repeat them byte for byte but for a null flag, and the same bytes
  // read the same.
  struct StartTag {
    std::string_view bytes;
    Scanned attributes;
    ValueElement element{"", 0};  // the column's last value element
    // The bytes after "<HV:srhcol" up to the value's text, and from the
    // text to the cell's end, of the column's last cell that had a value
    // element with content (empty when the next cell is to be read anew).
    std::string_view opening, closing;
  };
  std::vector<StartTag> before;
  if (end == ">") {
    for (;;) {
      scan.SkipSpace();
      if (scan.Take("</HV:query-result")) break;
      if (!scan.Take("<HV:srhrow")) return false;
      scan.SkipSpace();
      if (scan.Take("/>")) {
        ends.push_back(cells.size());
        continue;
      }
      if (!scan.Take(">")) return false;
      // A row holds its columns, or nothing at all (white space alone
      // would be a text of its own).
      if (!scan.Take("</HV:srhrow")) {
        size_t column = 0;
        do {
          scan.SkipSpace();
          if (!scan.Take("<HV:srhcol")) return false;
          Scanned& cell = cells.emplace_back();
          const size_t opening = scan.At();
          if (column < before.size() && scan.TakeSame(before[column].opening)) {
            // The whole opening of the column's cell before, its value
            // element's start tag included.
            cell = before[column].attributes;
            cell.element = before[column].element.id;
            ++column;
          } else {
            if (column < before.size() && scan.TakeSame(before[column].bytes)) {
              cell = before[column].attributes;
            } else {
              const size_t start = scan.At();
              while (scan.Attribute(&name, &value, &end, &ok)) {
                std::string_view* slot = name == "colname" ? &cell.name : name == "coltype" ? &cell.type
                                       : name == "colisnull" ? &cell.isNull : nullptr;
                if (slot == nullptr || slot->data() != nullptr) return false;
                *slot = value.data() != nullptr ? value : std::string_view("", 0);
              }
              if (!ok || end != ">" || cell.name.data() == nullptr || cell.type.data() == nullptr ||
                  cell.isNull.data() == nullptr)
                return false;
              if (column >= before.size()) before.resize(column + 1);
              before[column].bytes = scan.Since(start);
              before[column].attributes = cell;
            }
            StartTag& tag = before[column];
            ++column;
            tag.opening = tag.closing = {};
            scan.SkipSpace();
            if (!scan.Take("<HV:")) return false;
            // The columns of a batch repeat their elements: the column's
            // last one is tried first.
            if (!scan.TakeName(tag.element.local)) {
              const std::string_view local = scan.Name();
              for (const ValueElement& e : kValueElements)
                if (e.local == local) tag.element = e;
              if (local.empty() || local != tag.element.local) return false;
            }
            cell.element = tag.element.id;
            scan.SkipSpace();
            if (scan.Take("/>")) {
              cell.value = std::string_view("", 0);
              scan.SkipSpace();
              if (!scan.Take("</HV:srhcol")) return false;
              scan.SkipSpace();
              if (!scan.Take(">")) return false;
              scan.SkipSpace();
              continue;
            }
            if (!scan.Take(">")) return false;
            tag.opening = scan.Since(opening);
          }
          StartTag& tag = before[column - 1];
          if (!scan.Text('<', false, &cell.value)) return false;
          if (!scan.TakeSame(tag.closing)) {
            // The value element's end tag and the cell's, learnt for the
            // rows after.
            const size_t closing = scan.At();
            if (!scan.Take("</HV:") || !scan.TakeName(tag.element.local)) return false;
            scan.SkipSpace();
            if (!scan.Take(">")) return false;
            scan.SkipSpace();
            if (!scan.Take("</HV:srhcol")) return false;
            scan.SkipSpace();
            if (!scan.Take(">")) return false;
            tag.closing = scan.Since(closing);
          }
          scan.SkipSpace();
        } while (!scan.Take("</HV:srhrow"));
      }
      scan.SkipSpace();
      if (!scan.Take(">")) return false;
      ends.push_back(cells.size());
    }
    scan.SkipSpace();
    if (!scan.Take(">")) return false;
  }
  scan.SkipSpace();
  if (!scan.AtEnd()) return false;

  // The document is plain: its rows, in order, each converted by the
  // record tree's rules (a row's failure leaves the rows before it).
  cells_.reserve(cells_.size() + cells.size());
  ends_.reserve(ends_.size() + ends.size());
  LocalDateCache localDates;
  std::vector<Converted> last(before.size());
  size_t at = 0;
  for (size_t rowEnd : ends) {
    for (size_t column = 0; at < rowEnd; ++at, ++column) {
      QueryCell& cell = cells_.emplace_back();
      try {
        ConvertPlain(cells[at], cell, last[column], localDates);
      } catch (...) {
        cells_.resize(ends_.empty() ? 0 : ends_.back());
        throw;
      }
    }
    EndRow();
  }
  return true;
}

void QueryRows::ConvertPlain(const Scanned& s, QueryCell& cell, Converted& last, LocalDateCache& dates) {
  auto same = [](std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); };
  if (last.name.data() != nullptr && same(s.name, last.name) && same(s.type, last.type) && same(s.isNull, last.isNull)) {
    cell.name = last.nameIndex;
    cell.type = last.queryType;
    cell.isNull = last.nullFlag;
  } else {
    cell.name = NameIndex(s.name);
    cell.type = ToQueryDataType(LongOf(s.type, kIdColType));
    cell.isNull = LongOf(s.isNull, kIdColIsNull);
    if (cell.type == QUERY_DATA_TYPE_UNKNOWN) throw kHrInvalidConversion;
    last = Converted{s.name, s.type, s.isNull, cell.name, cell.type, cell.isNull};
  }
  const ULONG element = ValueElementOf(cell.type);
  if (s.element != element) throw kHrBadResponse;
  const VARTYPE vt = ValueType(cell.type);
  if (vt == VT_I4 && PlainInteger(s.value, 9, &cell.value.lVal)) {
    cell.value.vt = VT_I4;
  } else if (vt == VT_I8 && PlainInteger(s.value, 18, &cell.value.llVal)) {
    cell.value.vt = VT_I8;
  } else if (!PlainValue(s.value, vt, dates, cell.value)) {
    PropVal record(element, kKindElement);
    SetValueFromText(s.value, record, *FindPropertyById(element), &dates);
    ThrowIfError(record);
    TakeValue(record, vt, cell.value);
  }
}

void QueryRows::ReadRecord(const PropVal& row) {
  if (row.id == kIdSrhRow && row.children) {
    // The parts' values as the record tree holds them (a value that did
    // not convert is raised by the Required lookups).
    auto valueOf = [](const PropVal& record, VARTYPE vt, CComVariant& out) {
      PropVal copy(record.id, kKindElement);
      ThrowIfFailed(VariantCopy(&copy.value, &record.value));
      TakeValue(copy, vt, out);
    };
    for (const PropVal& column : *row.children) {
      CComVariant text, type, isNull;
      valueOf(column.GetRequiredProperty(kIdColName), VT_BSTR, text);
      valueOf(column.GetRequiredProperty(kIdColType), VT_I4, type);
      valueOf(column.GetRequiredProperty(kIdColIsNull), VT_I4, isNull);
      QueryCell cell;
      cell.type = ToQueryDataType(type.lVal);
      cell.isNull = isNull.lVal;
      if (cell.type == QUERY_DATA_TYPE_UNKNOWN) throw kHrInvalidConversion;
      valueOf(column.GetRequiredChild(ValueElementOf(cell.type)), ValueType(cell.type), cell.value);
      Name& name = names_.emplace_back();
      name.text.Attach(text.bstrVal);
      text.vt = VT_EMPTY;
      cell.name = static_cast<uint32_t>(names_.size() - 1);
      cells_.push_back(std::move(cell));
    }
  }
  EndRow();
}

}  // namespace repoclient
