/*
 * Cuts import-list bytes into lines of bounded length, sorts them by keyword, splits them into
 * fields and turns the names found there into paths to open. The line functions share the reader's
 * position: IsImportList reads ahead and then rewinds, so it belongs before the real pass over the
 * lines. ReadReferencedFiles makes a pass of its own with its own reader, from line to field to
 * trimmed value to resolved path. Name-token expansion stands apart and works only on a pattern
 * and the callbacks and counter of its context.
 */
#include "import_list.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "comdef.h"
#include "hvfile/file_path.h"
#include "log.h"
#include "winreg.h"

namespace pagemill {

const wchar_t kListHeader[] = L"HALVORN IMPORT LIST";

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

size_t LastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

std::wstring Slashed(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

// Lets the reference scan take keywords in either case: "startlist" opens the entries there, while
// ClassifyListLine compares exactly and answers kLineOther for it.
bool BeginsNoCase(const std::wstring& line, const wchar_t* prefix) {
  size_t n = std::wcslen(prefix);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::towupper(line[i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// Formats with "%*s": the text right-aligned in `width` characters.
std::wstring RightAligned(const std::wstring& text, size_t width) {
  if (text.size() >= width) return text;
  return std::wstring(width - text.size(), L' ') + text;
}

}  // namespace

bool LineBegins(const std::wstring& line, const wchar_t* prefix) {
  // compare cuts the length to what the line has, so a line shorter than the prefix is simply
  // unequal.
  return line.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The first matching row wins. STARTFIELDS and the header carry a line feed, so they count only
// when nothing follows the keyword and the line feed is there; the other rows need just the
// beginning, so "INDEXES\n" is kLineIndex.
int ClassifyListLine(const std::wstring& line) {
  static const struct {
    const wchar_t* prefix;
    int kind;
  } kKinds[] = {
      {L"STARTFIELDS\n", kLineStartFields}, {L"STARTLIST", kLineStartList},   {L"ENDLIST", kLineEndList},
      {L"DOCUMENT", kLineDocument},         {L"ELECTRONIC", kLineElectronic}, {L"BATCH", kLineBatch},
      {L"FOLDERS", kLineFolders},           {L"VOLUME", kLineVolume},         {L"INDEX", kLineIndex},
      {L"OVERWRITE", kLineExisting},        {L"VERSION", kLineExisting},      {L"TEMPLATEDIALOG", kLineTemplateDialog},
      {L"BRIEFCASE", kLineBriefcase},       {L"RENAME", kLineRename},         {L";", kLineComment},
      {L"HALVORN IMPORT LIST\n", kLineHeader},
  };
  for (const auto& k : kKinds) {
    if (LineBegins(line, k.prefix)) return k.kind;
  }
  return kLineOther;
}

// ---- lines ----

ListLineReader::ListLineReader(std::string bytes) : memory_(std::move(bytes)) {}
ListLineReader::ListLineReader(std::FILE* file) : file_(file) {}
ListLineReader::~ListLineReader() {
  if (file_) std::fclose(file_);
}

std::unique_ptr<ListLineReader> ListLineReader::Open(const std::wstring& path) {
  std::FILE* f = std::fopen(hv::FileSystemPath(path.c_str()).c_str(), "rb");
  if (!f) return nullptr;
  // The constructor over a file is private, so make_unique cannot reach it. From here on the
  // reader owns the file and its destructor closes it.
  return std::unique_ptr<ListLineReader>(new ListLineReader(f));
}

int ListLineReader::NextByte() {
  if (pushed_ >= 0) {
    int b = pushed_;
    pushed_ = -1;
    return b;
  }
  // The cast keeps bytes from 0x80 up positive: as a signed char, 0xFF would be -1 and pass for
  // the end of the data.
  if (!file_) return memoryAt_ < memory_.size() ? uint8_t(memory_[memoryAt_++]) : -1;
  if (bufferAt_ == bufferFill_) {
    bufferFill_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    bufferAt_ = 0;
    if (bufferFill_ == 0) return -1;
  }
  return buffer_[bufferAt_++];
}

ListLineReader::Read ListLineReader::Next(std::wstring* line) {
  line->clear();
  bool overlong = false;
  bool any = false;
  for (;;) {
    int b = NextByte();
    if (b < 0) {
      atEnd_ = true;
      break;
    }
    any = true;
    if (b == '\r') {
      // A lone carriage return stays in the line as a character, and the byte looked at after it
      // goes back. One slot is enough, since NextByte empties it before reading on.
      int after = NextByte();
      if (after == '\n') {
        b = '\n';
      } else if (after >= 0) {
        PushBack(after);
      }
    }
    if (b == '\n') {
      if (!overlong) line->push_back(L'\n');
      break;
    }
    if (overlong) continue;
    // Tested only when another character arrives, so 4000 characters and a line feed still make a
    // line, and the 4001st makes it overlong. The rest is then read and dropped, which bounds the
    // memory and leaves the reader at the start of the next line.
    if (line->size() == kListLineLimit) {
      overlong = true;
      line->clear();
      continue;
    }
    line->push_back(wchar_t(b));
  }
  // A last line without a line feed has read at least one byte, so it is handed out once and only
  // the next call answers kEnd. Overlong lines are counted too, which keeps the numbers in step
  // with the file.
  if (!any) return Read::kEnd;
  ++lineNumber_;
  return overlong ? Read::kOverlong : Read::kLine;
}

void ListLineReader::Rewind() {
  if (file_) {
    std::rewind(file_);
    // An emptied buffer forces a fresh read; otherwise bytes from the old place would still be
    // served.
    bufferAt_ = bufferFill_ = 0;
  }
  memoryAt_ = 0;
  pushed_ = -1;
  atEnd_ = false;
  lineNumber_ = 0;
}

bool IsImportList(ListLineReader& reader) {
  bool found = false;
  std::wstring line;
  for (;;) {
    ListLineReader::Read r = reader.Next(&line);
    if (r == ListLineReader::Read::kEnd) break;
    if (r != ListLineReader::Read::kLine) continue;
    // Compared without a line feed, so a header followed by other text, or ending the data, counts
    // here though ClassifyListLine would not answer kLineHeader.
    if (LineBegins(line, kListHeader)) {
      found = true;
      break;
    }
    if (ClassifyListLine(line) == kLineStartFields) {
      // Skips the block so that a field value looking like a header does not count. Without an
      // ENDFIELDS line the block runs to the end of the data, where the outer Next answers kEnd
      // again.
      while (reader.Next(&line) != ListLineReader::Read::kEnd) {
        if (LineBegins(line, L"ENDFIELDS\n")) break;
      }
    }
  }
  reader.Rewind();
  return found;
}

// ---- arguments ----

std::wstring ExtractParenthesized(const std::wstring& line) {
  size_t open = line.find(L'(');
  if (open == std::wstring::npos) return std::wstring();
  std::wstring rest = line.substr(open + 1);
  // Searching from the back keeps parentheses inside a name: "BRIEFCASE(a(1).x)" gives "a(1).x".
  size_t close = rest.rfind(L')');
  if (close != std::wstring::npos) rest.resize(close);
  return rest;
}

std::wstring NextListField(const std::wstring& text, int32_t* position) {
  int32_t at = *position;
  // A position equal to the size is still valid: it gives an empty field and moves to size + 1,
  // which raises on the next call. Code that reads several fields therefore asks MoreListFields
  // first, as SplitEntryLine does.
  if (at < 0 || size_t(at) > text.size()) _com_issue_error(E_INVALIDARG);
  size_t p = size_t(at);
  std::wstring field;
  // A quote opens a quoted field only if another quote follows; otherwise it is an ordinary
  // character of a bare field. Inside, commas are text and a doubled quote stands for one: from
  // "a,""b""",90 comes a,"b" and the position moves to 10, the start of 90.
  if (p < text.size() && text[p] == L'"' && text.find(L'"', p + 1) != std::wstring::npos) {
    size_t i = p + 1;
    for (; i < text.size(); ++i) {
      if (text[i] != L'"') {
        field.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == L'"') {
        field.push_back(L'"');
        ++i;
      } else {
        break;
      }
    }
    if (i >= text.size()) {
      *position = int32_t(text.size()) + 1;  // no closing quote: the field took the rest
      return field;
    }
    ++i;  // the closing quote
    if (i < text.size() && text[i] == L',') ++i;
    *position = int32_t(i);
    return field;
  }
  // The separator is chosen by looking through the whole rest, so a comma further on outranks a
  // nearer parenthesis: "a(1).tif,90" gives "a(1).tif" and the position 9.
  wchar_t separator = L'\n';
  if (text.find(L',', p) != std::wstring::npos) {
    separator = L',';
  } else if (text.find(L')', p) != std::wstring::npos) {
    separator = L')';
  }
  size_t end = text.find(separator, p);
  if (end == std::wstring::npos) {
    *position = int32_t(text.size()) + 1;
    return text.substr(p);
  }
  *position = int32_t(end + 1);
  return text.substr(p, end - p);
}

std::wstring TrimListValue(const std::wstring& text) {
  const wchar_t* blanks = L" \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return std::wstring();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// ---- paths ----

std::wstring ListFolderOf(const std::wstring& path) {
  size_t at = LastSeparator(path);
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at);
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t at = LastSeparator(path);
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

std::wstring ResolveListPath(const std::wstring& base, const std::wstring& path) {
  bool absolute = (!path.empty() && IsSeparator(path[0])) || (path.size() >= 2 && path[1] == L':');
  if (base.empty() || absolute) return Slashed(path);
  std::wstring folder = base, rest = path;
  // Folds only the leading steps: base "C:\lists\may" with "..\scans\a.tif" drops "may" and gives
  // "C:/lists/scans/a.tif". A ".." deeper in the path stays as it is, and a name such as ".hidden"
  // ends the loop.
  while (!rest.empty() && rest[0] == L'.') {
    if (rest.size() >= 2 && IsSeparator(rest[1])) {
      rest.erase(0, 2);
    } else if (rest.size() >= 3 && rest[1] == L'.' && IsSeparator(rest[2])) {
      rest.erase(0, 3);
      size_t at = LastSeparator(folder);
      if (at != std::wstring::npos) folder.resize(at);
    } else {
      break;
    }
  }
  return Slashed(folder + L"/" + rest);
}

bool PathIsInside(const std::wstring& path, const std::wstring& folder) {
  std::wstring p = Slashed(path), f = Slashed(folder);
  while (f.size() > 1 && f.back() == L'/') f.pop_back();
  // The folder itself, with or without a slash at its end, does not count as inside.
  if (f.empty() || p.size() <= f.size() + 1) return false;
  // Requiring a slash after the prefix keeps "C:/inbox/a.tif" out of "C:/in". Upper and lower case
  // differ here.
  if (p.compare(0, f.size(), f) != 0 || p[f.size()] != L'/') return false;
  // No step back out of the folder.
  std::wstring rest = L"/" + p.substr(f.size() + 1) + L"/";
  // The slashes added at both ends let one search find ".." as the first, middle or last part
  // without matching a name like "a..b". Even a path that would step back and stay inside is
  // refused.
  return rest.find(L"/../") == std::wstring::npos;
}

std::wstring FileTitleOf(const std::wstring& path) {
  std::wstring name = FileNameOf(path);
  // Only the file name is searched, so a dot in a folder's name does not count; "a.b.tif" has the
  // title "a.b".
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring LowerExtensionOf(const std::wstring& path) {
  std::wstring name = FileNameOf(path);
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return std::wstring();
  std::wstring ext = name.substr(dot + 1);
  for (wchar_t& c : ext) c = wchar_t(std::towlower(c));
  return ext;
}

// ---- name tokens ----

std::wstring PadLeft(long number, long minimum, wchar_t fill) {
  std::wstring text = std::to_wstring(number);
  // Clamped before the cast, since a negative minimum would become a huge size.
  size_t least = size_t(std::clamp<long>(minimum, 0, long(kListLineLimit)));
  if (text.size() < least) text.insert(0, least - text.size(), fill);
  return text;
}

namespace {

std::wstring RegistryText(HKEY key, const wchar_t* name, const wchar_t* fallback, size_t capacity) {
  if (key) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
      // One element more than the stored size, all zeros, so the text ends even when the stored
      // value lacks its terminator.
      std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
      DWORD bytes = DWORD(value.size() * sizeof(wchar_t));
      if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) ==
          ERROR_SUCCESS) {
        std::wstring text(value.data());
        if (text.size() > capacity) text.resize(capacity);
        return text;
      }
    }
  }
  return fallback;
}

int RegistryInt(HKEY key, const wchar_t* name, int fallback) {
  std::wstring text = RegistryText(key, name, L"", 19);
  if (text.empty()) return fallback;
  // Only a missing or empty value takes the fallback; text that does not begin with a number gives
  // 0.
  return int(std::wcstol(text.c_str(), nullptr, 10));
}

}  // namespace

IntlSettings ReadIntlSettings() {
  IntlSettings s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\International", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // RegistryText takes a null key as "use the fallback", so a failed open yields all the
    // defaults.
    key = nullptr;
  }
  s.shortDate = RegistryText(key, L"sShortDate", L"M/D/YY", 29);
  s.time24 = RegistryInt(key, L"iTime", 0);
  s.timeSeparator = RegistryText(key, L"sTime", L":", 3);
  s.leadingZero = RegistryInt(key, L"iTLZero", 0);
  s.morning = RegistryText(key, L"s1159", L"AM", 9);
  s.afternoon = RegistryText(key, L"s2359", L"PM", 9);
  if (key) RegCloseKey(key);
  return s;
}

std::wstring ShortDateText(const SYSTEMTIME& t, const IntlSettings& intl) {
  std::wstring pattern = intl.shortDate.substr(0, 29);
  // Upper case lets "dd.MM.yyyy" and "M/D/YY" go through the same tests. For 5 March 2024 they
  // give "05.03.2024" and "3/5/24".
  for (wchar_t& c : pattern) c = wchar_t(std::towupper(c));
  int shortYear = t.wYear >= 2000 ? t.wYear - 2000 : t.wYear - 1900;
  std::wstring out;
  for (size_t i = 0; i < pattern.size();) {
    wchar_t c = pattern[i];
    auto twice = [&](wchar_t k) { return i + 1 < pattern.size() && pattern[i + 1] == k; };
    if (c == L'M' || c == L'D') {
      int value = c == L'M' ? t.wMonth : t.wDay;
      out += twice(c) ? FormatText(L"%02d", value) : FormatText(L"%d", value);
      i += twice(c) ? 2 : 1;
    } else if (c == L'Y') {
      if (pattern.compare(i, 4, L"YYYY") == 0) {
        out += FormatText(L"%d", int(t.wYear));
        i += 4;
      } else {
        out += FormatText(L"%02d", shortYear);
        i += 2;
      }
    } else {
      if (c != L'"' && c != L'\'') out += c;
      ++i;
    }
  }
  return out;
}

std::wstring ShortTimeText(const SYSTEMTIME& t, const IntlSettings& intl) {
  int hour = t.wHour;
  // Chosen from the hour before it is reduced: 15 becomes 3 on the 12-hour clock, which would
  // otherwise look like morning.
  const std::wstring& suffix = (intl.time24 == 0 && hour < 12) ? intl.morning : intl.afternoon;
  if (intl.time24 == 0 && hour >= 13) hour -= 12;
  wchar_t separator = intl.timeSeparator.empty() ? L':' : intl.timeSeparator[0];
  std::wstring hourText = intl.leadingZero != 0 ? FormatText(L"%02d", hour) : FormatText(L"%d", hour);
  return hourText + separator + FormatText(L"%02d", int(t.wMinute)) + separator +
         FormatText(L"%02d", int(t.wSecond)) + L" " + suffix;
}

bool ExpandNameTokens(const std::wstring& pattern, size_t outSize, const NameTokenContext& context,
                      std::wstring* out) {
  size_t limit = outSize == 0 ? 0 : outSize - 1;
  if (!context.parse) {
    *out = pattern.substr(0, limit);
    return true;
  }
  // Read once, so date and time tokens of one name agree even across midnight.
  SYSTEMTIME now = context.now ? context.now() : SYSTEMTIME{};
  bool haveIntl = false;
  IntlSettings intl;
  auto settings = [&]() -> const IntlSettings& {
    // Fetched at the first date or time token and kept for the rest of the call, so other patterns
    // never ask for the settings.
    if (!haveIntl) intl = context.intl ? context.intl() : IntlSettings{}, haveIntl = true;
    return intl;
  };
  std::wstring result;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != L'$') {
      result += pattern[i++];
      continue;
    }
    size_t stop = pattern.find_first_of(L"$,", i + 1);
    if (stop == std::wstring::npos) return false;
    size_t width = 0, close = stop;
    if (pattern[stop] == L',') {
      size_t d = stop + 1;
      // Stops once the width passes the limit, so a long run of digits cannot overflow; the width
      // is then held to the limit.
      while (d < pattern.size() && std::iswdigit(pattern[d]) && width <= limit) {
        width = width * 10 + size_t(pattern[d] - L'0');
        ++d;
      }
      width = std::min(width, limit);
      close = pattern.find(L'$', stop + 1);
      if (close == std::wstring::npos) return false;
    }
    // Only the first character after "$" selects the token, in either case, so "$Count$" acts as
    // "$C$". In "$$" the second "$" is both selector and close, which gives one "$".
    wchar_t select = pattern[i + 1];
    if (select >= L'a' && select <= L'z') select = wchar_t(select - L'a' + L'A');
    std::wstring text;
    switch (select) {
      case L'$': text = L"$"; break;
      case L'C': {
        int32_t value = context.counter ? *context.counter : 1;
        // Zeros fill up to counterLength, then blanks up to the width: counter 7, length 3 and
        // "$C,5$" give "  007". Each such token advances the caller's counter, and the unsigned
        // addition avoids signed overflow at the top of the range.
        text = RightAligned(PadLeft(value, context.counterLength, L'0'), width);
        if (context.counter) *context.counter = int32_t(uint32_t(value) + 1u);
        break;
      }
      case L'D': text = RightAligned(ShortDateText(now, settings()), width); break;
      case L'T': text = RightAligned(ShortTimeText(now, settings()), width); break;
      case L'I': {
        long id = 0;
        if (context.id && context.id(&id)) {
          std::wstring digits = std::to_wstring(id < 0 ? -id : id);
          // The minus sign takes one place of the width: -42 at width 5 becomes "-0042". The test
          // keeps the unsigned subtraction from going below zero.
          size_t least = width > (id < 0 ? 1 : 0) ? width - (id < 0 ? 1 : 0) : 0;
          if (digits.size() < least) digits.insert(0, least - digits.size(), L'0');
          text = (id < 0 ? L"-" : L"") + digits;
        } else {
          text = L"$Id$";
        }
        break;
      }
      case L'N': {
        std::wstring name;
        text = context.name && context.name(&name) ? RightAligned(name, width) : L"$Name$";
        break;
      }
      case L'U': {
        std::wstring user;
        text = context.user && context.user(&user) ? RightAligned(user, width) : L"$user$";
        break;
      }
      default: return false;
    }
    result += text;
    i = close + 1;
  }
  if (result.size() > limit) result.resize(limit);
  *out = std::move(result);
  return true;
}

// ---- entry lines and the reference scan ----

EntryLineFields SplitEntryLine(const std::wstring& line) {
  // For "scan.tif,notes.txt,90\n" the position moves to 9, 19 and 22, the size, so hasLocation
  // stays false. The flags tell an absent field from an empty one.
  EntryLineFields f;
  int32_t at = 0;
  f.image = NextListField(line, &at);
  if (MoreListFields(line, at)) f.text = NextListField(line, &at), f.hasText = true;
  if (MoreListFields(line, at)) f.rotationText = NextListField(line, &at), f.hasRotation = true;
  if (MoreListFields(line, at)) f.location = NextListField(line, &at), f.hasLocation = true;
  return f;
}

int32_t RotationOf(const std::wstring& text) {
  long value = std::wcstol(text.c_str(), nullptr, 10);
  switch (value) {
    case 1:
    case 90: return 90;
    case 2:
    case 180: return 180;
    case 3:
    case 270: return 270;
    default: return 0;
  }
}

// Keyword lines count outside STARTLIST and ENDLIST, entry lines between them. `electronicFile`
// must hold a function, as it is called unchecked. Names found before an overlong line stay in
// *names when 6440 is returned.
int ReadReferencedFiles(const std::wstring& listFile,
                        const std::function<bool(const std::wstring&, std::wstring*)>& electronicFile,
                        std::vector<std::wstring>* names) {
  std::unique_ptr<ListLineReader> reader = ListLineReader::Open(listFile);
  if (!reader) return 6410;
  std::wstring base = ListFolderOf(listFile);
  bool inList = false;
  std::wstring line;
  for (;;) {
    ListLineReader::Read r = reader->Next(&line);
    if (r == ListLineReader::Read::kEnd) break;
    if (r == ListLineReader::Read::kOverlong) return 6440;
    if (!inList) {
      if (BeginsNoCase(line, L"STARTLIST")) {
        inList = true;
      } else if (BeginsNoCase(line, L"ELECTRONIC")) {
        std::wstring file;
        if (electronicFile(line, &file) && !file.empty()) names->push_back(ResolveListPath(base, file));
      } else if (BeginsNoCase(line, L"BRIEFCASE")) {
        std::wstring argument = ExtractParenthesized(line);
        int32_t at = 0;
        std::wstring file = NextListField(argument, &at);
        if (!file.empty()) names->push_back(ResolveListPath(base, file));
      }
      continue;
    }
    if (BeginsNoCase(line, L"ENDLIST")) {
      inList = false;
      continue;
    }
    if (line == L"\n" || ClassifyListLine(line) == kLineComment) continue;
    EntryLineFields f = SplitEntryLine(line);
    // The rotation is left out because it names no file. Trimming comes first, so a field of
    // blanks adds no name.
    for (const std::wstring* name : {&f.image, &f.text, &f.location}) {
      std::wstring value = TrimListValue(*name);
      if (!value.empty()) names->push_back(ResolveListPath(base, value));
    }
  }
  return 0;
}

}  // namespace pagemill
