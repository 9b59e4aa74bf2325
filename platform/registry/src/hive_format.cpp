// Registry file format
// --------------------
// UTF-8 text, lines ending in "\n" (a "\r" before it is ignored).  The
// first line is exactly
//     halvorn-registry 1
// Then, in any order, blank lines, comment lines (first character ";"),
// key lines and value lines:
//
//     [Software\Classes\CLSID\{0b3c...}]
//     @=sz:"HVDatabase Class"
//     "ThreadingModel"=sz:"Both"
//
// A key line is "[" path "]": the key's full path from the tree's root,
// components separated by "\"; "[]" is the root itself.  Inside the path a
// character "%", a control character (U+0000..U+001F, U+007F..U+009F) or a
// value that is not a Unicode scalar value is written %{H} with H its code
// in hexadecimal.  A key line names a key that exists (keys with neither
// values nor subkeys are written too); keys on its path that have no line
// of their own exist as well.  The value lines that follow belong to it.
//
// A value line is name "=" data.  The name is "@" for the default value
// (empty name) or a quoted string.  Quoted strings are in double quotes;
// inside, "\\" is a backslash, "\"" a quote and \u{H} the character of
// code H (1 to 8 hex digits, any 32-bit value); every other control
// character, and any value that is not a Unicode scalar value, is escaped.
// Data forms:
//     sz:"text"           REG_SZ: the text and its terminator
//     expand:"text"       REG_EXPAND_SZ, likewise (never expanded)
//     multi:"a","b"       REG_MULTI_SZ: each text with its terminator, then
//                         one more terminator; "multi:" alone is the empty
//                         list (a single terminator)
//     dword:0000002a      REG_DWORD of 4 bytes, as a number
//     qword:000000000000002a  REG_QWORD of 8 bytes, as a number
//     hex:01,ff           REG_BINARY, its bytes ("hex:" when empty)
//     hex(N):01,ff        any type N (hexadecimal) with any bytes
// String data is wchar_t text as the API sees it (32-bit units, little
// endian on this platform).  The writer uses a named form only when it
// gives back exactly the stored bytes, and hex(N) otherwise (a string
// without terminator, a DWORD of 3 bytes, REG_NONE, ...), so every value
// survives a round trip byte for byte.
//
// The writer puts a comment line "; generation H" (H: 16 hex digits)
// second: it ties the file to its journal (below); a file without it has
// no journal.
//
// Keys are written depth first, subkeys in name order; values in their
// enumeration order.  A value named twice in one key takes the later data
// and keeps its first place.  Anything else (no signature, a line that is
// none of the above, a bad escape, a number that does not fit, invalid
// UTF-8, an empty path component, a key more than 512 levels deep) makes
// the whole file damaged: the reader
// rejects it rather than guess.
//
// Journal
// -------
// Writes between two rewrites of the file go to "<file>.log", appended and
// synced one change at a time, so that a write costs the same however
// large the tree is.  UTF-8 text too.  Its first line is
//     halvorn-registry-log 1 H
// with H the generation (16 hex digits) of the file it follows; a journal
// whose generation is not the file's belongs to an earlier file and is
// ignored.  Then one record per change: a line "@" L " " C (L the body's
// length in bytes, C its CRC-32, both hexadecimal) and the body, which
// holds the change's steps in the order made, one per line or two:
//     [path]              the key now exists (keys on its path made too);
//                         it is the key the next value lines belong to
//     value line          as in the file: the value set on that key
//     -"name"  or  -@     the value of that name deleted from that key
//     -[path]             the key removed with its subtree ("-[]" empties
//                         the root)
//     ~[path]             the key emptied of values and subkeys, kept
// Hexadecimal digits are lower case.  Paths and names are written as in the file.  A last record that is cut
// short or fails its CRC is a write that never finished (it was never
// acknowledged) and is ignored; the next writer cuts it off.  Anything
// else malformed makes the journal, and so the tree, damaged.
#include "hive_format.h"

#include <array>
#include <cstring>

#include "hvutf8.h"
#include "winreg.h"

namespace hv::reg {
namespace {

constexpr std::string_view kSignature = "halvorn-registry 1";
constexpr std::string_view kGenerationLine = "; generation ";
constexpr std::string_view kJournalSignature = "halvorn-registry-log 1 ";
constexpr char kHex[] = "0123456789abcdef";

bool IsScalar(uint32_t c) { return c <= 0x10FFFFu && (c < 0xD800u || c > 0xDFFFu); }
bool IsControl(uint32_t c) { return c < 0x20u || (c >= 0x7Fu && c <= 0x9Fu); }

void PutUtf8(std::string& out, uint32_t c) { AppendUtf8(out, c); }

void PutHexNumber(std::string& out, uint64_t v, int min_digits) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0 || n < min_digits);
  while (n > 0) out.push_back(buf[--n]);
}

// "\\u{H}" inside quoted strings, "%{H}" inside key paths.
void PutEscape(std::string& out, char lead, uint32_t c) {
  out.push_back(lead);
  if (lead == '\\') out.push_back('u');
  out.push_back('{');
  PutHexNumber(out, c, 1);
  out.push_back('}');
}

void PutQuoted(std::string& out, std::wstring_view text) {
  out.push_back('"');
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));  // the common case, kept cheap
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsControl(c) || !IsScalar(c)) {
      PutEscape(out, '\\', c);
    } else {
      PutUtf8(out, c);
    }
  }
  out.push_back('"');
}

void PutPathName(std::string& out, std::wstring_view name) {
  for (wchar_t wc : name) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x20 && c < 0x7F && c != '%')
      out.push_back(static_cast<char>(c));
    else if (c == '%' || IsControl(c) || !IsScalar(c))
      PutEscape(out, '%', c);
    else
      PutUtf8(out, c);
  }
}

void PutHexBytes(std::string& out, const std::vector<BYTE>& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
}

// The wchar_t units of string data, when the bytes are whole units.
bool ToUnits(const std::vector<BYTE>& data, std::wstring* units) {
  if (data.size() % sizeof(wchar_t) != 0) return false;
  units->resize(data.size() / sizeof(wchar_t));
  if (!data.empty()) std::memcpy(units->data(), data.data(), data.size());
  return true;
}

std::vector<BYTE> FromUnits(std::wstring_view units) {
  std::vector<BYTE> data(units.size() * sizeof(wchar_t));
  if (!units.empty()) std::memcpy(data.data(), units.data(), data.size());
  return data;
}

// Splits REG_MULTI_SZ units into their texts when they are in the
// canonical form (each text terminated, one more terminator at the end).
bool SplitMulti(std::wstring_view units, std::vector<std::wstring_view>* texts) {
  texts->clear();
  if (units.empty() || units.back() != L'\0') return false;
  units.remove_suffix(1);
  while (!units.empty()) {
    size_t end = units.find(L'\0');
    if (end == 0 || end == std::wstring_view::npos) return false;
    texts->push_back(units.substr(0, end));
    units.remove_prefix(end + 1);
  }
  return true;
}

// "dword:"/"qword:" and the number, when the data has exactly its size.
template <class T>
bool PutNumber(std::string& out, const char* form, const std::vector<BYTE>& data) {
  if (data.size() != sizeof(T)) return false;
  T x;
  std::memcpy(&x, data.data(), sizeof x);
  out.append(form);
  PutHexNumber(out, x, 2 * sizeof x);
  return true;
}

void PutData(std::string& out, const RegValue& v) {
  std::wstring units;
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (ToUnits(v.data, &units) && !units.empty() && units.back() == L'\0') {
        out.append(v.type == REG_SZ ? "sz:" : "expand:");
        PutQuoted(out, std::wstring_view(units).substr(0, units.size() - 1));
        return;
      }
      break;
    case REG_MULTI_SZ: {
      std::vector<std::wstring_view> texts;
      if (ToUnits(v.data, &units) && SplitMulti(units, &texts)) {
        out.append("multi:");
        for (size_t i = 0; i < texts.size(); ++i) {
          if (i) out.push_back(',');
          PutQuoted(out, texts[i]);
        }
        return;
      }
      break;
    }
    case REG_DWORD:
      if (PutNumber<uint32_t>(out, "dword:", v.data)) return;
      break;
    case REG_QWORD:
      if (PutNumber<uint64_t>(out, "qword:", v.data)) return;
      break;
    case REG_BINARY:
      out.append("hex:");
      PutHexBytes(out, v.data);
      return;
    default:
      break;
  }
  out.append("hex(");
  PutHexNumber(out, v.type, 1);
  out.append("):");
  PutHexBytes(out, v.data);
}

void PutValueName(std::string& out, std::wstring_view name) {
  if (name.empty())
    out.push_back('@');
  else
    PutQuoted(out, name);
}

void PutValueLine(std::string& out, const RegValue& v) {
  PutValueName(out, v.name);
  out.push_back('=');
  PutData(out, v);
  out.push_back('\n');
}

uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The key's own lines: its key line (none for a root without values) and
// its value lines.  `chain` holds the keys from the root's first child
// down to this one.
void PutOwnLines(std::string& out, const RegKey& key, const std::vector<const RegKey*>& chain) {
  if (!chain.empty()) {
    out.append("\n[");
    for (size_t i = 0; i < chain.size(); ++i) {
      if (i) out.push_back('\\');
      PutPathName(out, chain[i]->name);
    }
    out.append("]\n");
  } else if (!key.values().empty()) {
    out.append("\n[]\n");
  }
  for (const RegValue& v : key.values()) PutValueLine(out, v);
}

void PutKey(std::string& out, const RegKey& key, std::vector<const RegKey*>& chain) {
  // Formatting is most of a write's cost; a key whose values did not change
  // since the last write reuses its text.  (A root without values has no
  // text, and formats to nothing again.)
  if (key.file_text.empty()) PutOwnLines(key.file_text, key, chain);
  out.append(key.file_text);
  for (const auto& [folded, child] : key.subkeys) {
    chain.push_back(child.get());
    PutKey(out, *child, chain);
    chain.pop_back();
  }
}

// ---- reading ---------------------------------------------------------------

// A cursor over one line.
class Line {
 public:
  explicit Line(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++i_;
    return true;
  }
  bool TakeWord(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  std::string_view Rest() const { return s_.substr(i_); }

  // One code point of strict UTF-8 (no overlong forms, no surrogates).
  bool Utf8(uint32_t* c) {
    if (AtEnd()) return false;
    bool valid;
    const size_t n = DecodeUtf8(reinterpret_cast<const unsigned char*>(s_.data()) + i_, s_.size() - i_, c, &valid);
    if (!valid) return false;
    i_ += n;
    return true;
  }

  // Between min and max hex digits, into *v; more digits than max means
  // the number does not fit.
  bool HexNumber(size_t min, size_t max, uint64_t* v) {
    *v = 0;
    size_t n = 0;
    unsigned d;
    while (n < max && HexDigit(&d)) {
      *v = (*v << 4) | d;
      ++i_;
      ++n;
    }
    return n >= min && !HexDigit(&d);
  }

  // A number of up to 2 * sizeof(T) hex digits, as its sizeof(T) bytes.
  template <class T>
  bool Number(std::vector<BYTE>* data) {
    uint64_t v;
    if (!HexNumber(1, 2 * sizeof(T), &v)) return false;
    T x = static_cast<T>(v);
    data->resize(sizeof x);
    std::memcpy(data->data(), &x, sizeof x);
    return true;
  }

  // "{H}" after an escape character.
  bool EscapedCode(uint32_t* c) {
    uint64_t v;
    if (!Take('{') || !HexNumber(1, 8, &v) || !Take('}')) return false;
    *c = static_cast<uint32_t>(v);
    return true;
  }

  bool Quoted(std::wstring* out) {
    out->clear();
    if (!Take('"')) return false;
    while (true) {
      if (AtEnd()) return false;
      uint32_t c;
      if (Take('"')) return true;
      if (Take('\\')) {
        if (Take('\\')) {
          c = '\\';
        } else if (Take('"')) {
          c = '"';
        } else if (!(Take('u') && EscapedCode(&c))) {
          return false;
        }
      } else if (!Utf8(&c) || IsControl(c)) {
        return false;
      }
      out->push_back(static_cast<wchar_t>(c));
    }
  }

  bool HexBytes(std::vector<BYTE>* out) {
    out->clear();
    if (AtEnd()) return true;
    while (true) {
      uint64_t v;
      if (!HexNumber(2, 2, &v)) return false;
      out->push_back(static_cast<BYTE>(v));
      if (AtEnd()) return true;
      if (!Take(',')) return false;
    }
  }

 private:
  bool HexDigit(unsigned* d) const {
    if (AtEnd()) return false;
    char ch = s_[i_];
    if (ch >= '0' && ch <= '9')
      *d = unsigned(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      *d = unsigned(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      *d = unsigned(ch - 'A' + 10);
    else
      return false;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The components of a key line's path ("" is the root: no components).
bool ParsePathNames(std::string_view inner, std::vector<std::wstring>* names) {
  names->clear();
  Line line(inner);
  if (line.AtEnd()) return true;
  std::wstring name;
  auto finish = [&]() {
    if (name.empty() || names->size() >= kMaxKeyDepth) return false;
    names->push_back(std::move(name));
    name.clear();
    return true;
  };
  while (!line.AtEnd()) {
    uint32_t c;
    if (line.Take('\\')) {
      if (!finish()) return false;
      continue;
    }
    if (line.Take('%')) {
      // A key name never holds a backslash (it separates path components),
      // so an escaped one can only come from a damaged file.
      if (!line.EscapedCode(&c) || c == '\\') return false;
    } else if (!line.Utf8(&c) || IsControl(c)) {
      return false;
    }
    name.push_back(static_cast<wchar_t>(c));
  }
  return finish();
}

bool ParseKeyLine(std::string_view inner, RegKey* root, RegKey** current) {
  thread_local std::vector<std::wstring> names;
  if (!ParsePathNames(inner, &names)) return false;
  RegKey* k = root;
  for (const std::wstring& name : names) k = &k->Child(name, FoldName(name));
  *current = k;
  return true;
}

bool ParseValueLine(std::string_view text, RegKey* key) {
  Line line(text);
  std::wstring name;
  if (!line.Take('@') && (!line.Quoted(&name) || name.empty())) return false;
  if (!line.Take('=')) return false;
  DWORD type;
  std::vector<BYTE> data;
  std::wstring s;
  bool sz = line.TakeWord("sz:");
  if (sz || line.TakeWord("expand:")) {
    type = sz ? REG_SZ : REG_EXPAND_SZ;
    if (!line.Quoted(&s)) return false;
    s.push_back(L'\0');
    data = FromUnits(s);
  } else if (line.TakeWord("multi:")) {
    type = REG_MULTI_SZ;
    std::wstring units, one;
    while (!line.AtEnd()) {
      if (!units.empty() && !line.Take(',')) return false;
      if (!line.Quoted(&one)) return false;
      units += one;
      units.push_back(L'\0');
    }
    units.push_back(L'\0');
    data = FromUnits(units);
  } else if (line.TakeWord("dword:")) {
    type = REG_DWORD;
    if (!line.Number<uint32_t>(&data)) return false;
  } else if (line.TakeWord("qword:")) {
    type = REG_QWORD;
    if (!line.Number<uint64_t>(&data)) return false;
  } else if (line.TakeWord("hex:")) {
    type = REG_BINARY;
    if (!line.HexBytes(&data)) return false;
  } else if (line.TakeWord("hex(")) {
    uint64_t v;
    if (!line.HexNumber(1, 8, &v) || !line.TakeWord("):")) return false;
    type = static_cast<DWORD>(v);
    if (!line.HexBytes(&data)) return false;
  } else {
    return false;
  }
  if (!line.AtEnd()) return false;
  key->SetValue(name, type, std::move(data));
  return true;
}

}  // namespace

std::string FormatHive(const RegKey& root, uint64_t generation) {
  std::string out;
  out.reserve(4096);
  out.append(kSignature).push_back('\n');
  if (generation != 0) {
    out.append(kGenerationLine);
    PutHexNumber(out, generation, 16);
    out.push_back('\n');
  }
  std::vector<const RegKey*> chain;
  PutKey(out, root, chain);
  return out;
}

bool ParseHive(std::string_view text, RegKey* root, size_t* bad_line, uint64_t* generation) {
  *root = RegKey{};
  if (generation) *generation = 0;
  size_t line_no = 0;
  auto fail = [&]() {
    if (bad_line) *bad_line = line_no;
    return false;
  };
  RegKey* current = nullptr;
  while (!text.empty()) {
    ++line_no;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no == 1) {
      if (line != kSignature) return fail();
      continue;
    }
    if (line_no == 2 && generation && line.substr(0, kGenerationLine.size()) == kGenerationLine) {
      Line number(line.substr(kGenerationLine.size()));
      uint64_t g;
      if (number.HexNumber(16, 16, &g) && number.AtEnd()) *generation = g;
      continue;
    }
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 2) return fail();
      if (!ParseKeyLine(line.substr(1, line.size() - 2), root, &current)) return fail();
      continue;
    }
    if (current == nullptr || !ParseValueLine(line, current)) return fail();
  }
  if (line_no == 0) {  // an empty file lacks its signature line
    line_no = 1;
    return fail();
  }
  return true;
}

void Edits::PutKeyLine(char lead, const KeyPath& full) {
  if (lead) text_.push_back(lead);
  text_.push_back('[');
  for (size_t i = 0; i < full.size(); ++i) {
    if (i) text_.push_back('\\');
    PutPathName(text_, full.names[i]);
  }
  text_.append("]\n");
}

void Edits::MadeKey(const KeyPath& full) { PutKeyLine(0, full); }

void Edits::SetValue(const KeyPath& full, const RegValue& value) {
  PutKeyLine(0, full);
  PutValueLine(text_, value);
}

void Edits::DeletedValue(const KeyPath& full, std::wstring_view name) {
  PutKeyLine(0, full);
  text_.push_back('-');
  PutValueName(text_, name);
  text_.push_back('\n');
}

void Edits::EmptiedKey(const KeyPath& full) { PutKeyLine('~', full); }

void Edits::RemovedKey(const KeyPath& full) { PutKeyLine('-', full); }

std::string FormatJournalHead(uint64_t generation) {
  std::string out(kJournalSignature);
  PutHexNumber(out, generation, 16);
  out.push_back('\n');
  return out;
}

bool ParseJournalHead(std::string_view text, uint64_t* generation, size_t* records) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, kJournalSignature.size()) != kJournalSignature) return false;
  Line line(text.substr(kJournalSignature.size(), end - kJournalSignature.size()));
  if (!line.HexNumber(16, 16, generation) || !line.AtEnd()) return false;
  *records = end + 1;
  return true;
}

std::string FormatJournalRecord(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 24);
  out.push_back('@');
  PutHexNumber(out, body.size(), 1);
  out.push_back(' ');
  PutHexNumber(out, Crc32(body), 8);
  out.push_back('\n');
  out.append(body);
  return out;
}

RecordRead ParseJournalRecord(std::string_view text, size_t at, std::string_view* body, size_t* next) {
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return RecordRead::kUnfinished;
  Line head(text.substr(at, end - at));
  uint64_t length, crc;
  if (!head.Take('@') || !head.HexNumber(1, 16, &length) || !head.Take(' ') || !head.HexNumber(8, 8, &crc) ||
      !head.AtEnd())
    return RecordRead::kDamaged;
  if (length > text.size() - (end + 1)) return RecordRead::kUnfinished;
  *body = text.substr(end + 1, size_t(length));
  *next = end + 1 + size_t(length);
  if (Crc32(*body) != crc) return *next == text.size() ? RecordRead::kUnfinished : RecordRead::kDamaged;
  return RecordRead::kWhole;
}

bool ApplyEdits(std::string_view text, RegKey* root) {
  RegKey* current = nullptr;
  std::vector<std::wstring> names;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const char lead = line.front();
    if (lead == '[') {
      if (line.size() < 2 || line.back() != ']') return false;
      if (!ParseKeyLine(line.substr(1, line.size() - 2), root, &current)) return false;
      continue;
    }
    if ((lead == '-' || lead == '~') && line.size() > 1 && line[1] == '[') {
      if (line.size() < 3 || line.back() != ']') return false;
      if (!ParsePathNames(line.substr(2, line.size() - 3), &names)) return false;
      current = nullptr;  // the key the value lines named may be gone
      RegKey* parent = root;
      for (size_t i = 0; i + 1 < names.size() && parent; ++i) parent = parent->FindChild(FoldName(names[i]));
      if (parent == nullptr) continue;  // nothing there to remove or empty
      RegKey* key = names.empty() ? root : parent->FindChild(FoldName(names.back()));
      if (key == nullptr) continue;
      if (lead == '-' && !names.empty()) {
        parent->subkeys.erase(FoldName(names.back()));
      } else {
        key->ClearValues();
        key->subkeys.clear();
      }
      continue;
    }
    if (current == nullptr) return false;
    if (lead == '-') {
      Line rest(line.substr(1));
      std::wstring name;
      if (!rest.Take('@') && (!rest.Quoted(&name) || name.empty())) return false;
      if (!rest.AtEnd()) return false;
      current->DeleteValue(FoldName(name));
      continue;
    }
    if (!ParseValueLine(line, current)) return false;
  }
  return true;
}

}  // namespace hv::reg
