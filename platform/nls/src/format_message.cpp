// FormatMessageW/A: message lookup in the module and system tables, the
// escapes and inserts of message texts, line widths and the output
// buffer protocol.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "globalmem.h"
#include "hvwchar.h"
#include "winbase.h"
#include "resource_registry.h"
#include "winerror.h"
#include "winnls.h"
#include "winresource.h"

namespace {
using hv::ResourceMessage;
using hv::ResourceTables;

// The message `id` of `tables` in the language chosen for `requested`.
// Errors as FormatMessageW reports them.
bool FindMessage(const std::vector<const ResourceTables*>& tables, DWORD id, LANGID requested, std::wstring& text,
                 DWORD& error) {
  // True as soon as one table holds one message in `lang`, whatever its id, so a language counts
  // as present even when the wanted id is missing from it.
  auto hasLanguage = [&](LANGID lang) {
    for (const ResourceTables* t : tables)
      for (size_t i = 0; i < t->messageCount; ++i)
        if (t->messages[i].language == lang) return true;
    return false;
  };
  bool any = false;
  // Starts at the top of the LANGID range, so the first message seen replaces it or equals it.
  LANGID lowest = 0xFFFF;
  for (const ResourceTables* t : tables)
    for (size_t i = 0; i < t->messageCount; ++i) {
      any = true;
      lowest = std::min(lowest, t->messages[i].language);
    }
  if (!any) {
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return false;
  }
  bool chosen = false;
  LANGID lang = 0;
  // The first candidate with any message at all wins and the search settles there. An id missing
  // from that language is then reported as not found, without trying the later candidates.
  for (LANGID candidate : hv::nls::LanguageCandidates(requested))
    if (hasLanguage(candidate)) {
      lang = candidate;
      chosen = true;
      break;
    }
  // Only a neutral request may fall back to an arbitrary language, and taking the lowest id makes
  // the choice independent of table order. A request for a specific language fails instead.
  if (!chosen && requested == LANG_NEUTRAL) {
    lang = lowest;
    chosen = true;
  }
  if (!chosen) {
    error = ERROR_RESOURCE_LANG_NOT_FOUND;
    return false;
  }
  // Tables are searched in the order given, so an earlier table's message hides a later one with
  // the same id and language.
  for (const ResourceTables* t : tables)
    for (size_t i = 0; i < t->messageCount; ++i) {
      const ResourceMessage& m = t->messages[i];
      if (m.language == lang && m.id == id) {
        text.assign(m.text, m.length);
        return true;
      }
    }
  error = ERROR_MR_MID_NOT_FOUND;
  return false;
}

bool FindSystemMessage(DWORD id, LANGID requested, std::wstring& text, DWORD& error) {
  std::vector<const ResourceTables*> tables = hv::nls::SystemTables();
  // The full id is tried first, so a message stored under the HRESULT itself takes precedence.
  // Otherwise 0x80070005 is looked up again as 5. Language errors are not retried, because the id
  // plays no part in them.
  if (FindMessage(tables, id, requested, text, error)) return true;
  // An HRESULT made from a Win32 error reads as that error.
  if (error == ERROR_MR_MID_NOT_FOUND && (id & 0xFFFF0000u) == 0x80070000u)
    return FindMessage(tables, id & 0xFFFFu, requested, text, error);
  return false;
}

// The source text of a message, before its escapes and inserts.
bool SourceText(DWORD flags, LPCVOID source, DWORD id, DWORD language, std::wstring& text, DWORD& error) {
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    // A string source excludes both table sources, and a null one is refused before it is read as
    // text.
    if (!source || (flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    // Copies up to the first NUL; `id` and `language` are not consulted on this path.
    text = static_cast<LPCWSTR>(source);
    return true;
  }
  // At least one table source is required. A language above 16 bits is refused here because the
  // cast to LANGID below would silently drop its high bits.
  if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) || language > 0xFFFF) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  LANGID lang = static_cast<LANGID>(language);
  // With both table flags set the module comes first, and any failure there, a missing language
  // included, moves on to the system tables, whose error then replaces the module's.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) &&
      FindMessage(hv::nls::TablesOf(static_cast<HMODULE>(const_cast<void*>(source))), id, lang, text, error))
    return true;
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) return FindSystemMessage(id, lang, text, error);
  // Reached when only the module was searched; `error` still holds what FindMessage put there.
  return false;
}

// One insert "%n!fmt!" of a message.
struct Insert {
  int index;          // 1-99
  std::wstring spec;  // the printf conversion without "%", "s" by default
};

enum class ArgKind { kInt32, kInt64, kPointer };

// What a conversion reads from the argument list; false for forms this
// formatter does not take (widths from arguments, floating point).
bool KindOf(const std::wstring& spec, ArgKind& kind) {
  // An empty spec comes from "%1!!". A "*" would take an extra argument that the
  // one-value-per-index scheme of Arguments cannot supply.
  if (spec.empty() || spec.find(L'*') != std::wstring::npos) return false;
  wchar_t conv = spec.back();
  if (conv == L's' || conv == L'S' || conv == L'p') {
    kind = ArgKind::kPointer;
  } else if (std::wstring(L"cCdiouxX").find(conv) != std::wstring::npos) {
    // "I64", "ll" and a bare "I" select 64 bits, while "I32" and a single "l" stay at 32: "I64x"
    // and "Iu" give kInt64, "lu" and "08X" give kInt32.
    bool wide64 = spec.find(L"I64") != std::wstring::npos || spec.find(L"ll") != std::wstring::npos ||
                  (spec.find(L'I') != std::wstring::npos && spec.find(L"I32") == std::wstring::npos);
    kind = wide64 ? ArgKind::kInt64 : ArgKind::kInt32;
  } else {
    return false;
  }
  return true;
}

// Reads the text after "%" at text[i] (a digit 1-9): the insert and the
// position after it.  False when the "!fmt!" part is not closed.
bool ParseInsert(const std::wstring& text, size_t& i, Insert& insert) {
  insert.index = text[i++] - L'0';
  // At most two digits belong to the index: "%12" is insert 12, and "%123" is insert 12 followed
  // by a literal "3".
  if (i < text.size() && text[i] >= L'0' && text[i] <= L'9') insert.index = insert.index * 10 + (text[i++] - L'0');
  insert.spec = L"s";
  if (i < text.size() && text[i] == L'!') {
    size_t close = text.find(L'!', i + 1);
    if (close == std::wstring::npos) return false;
    // The spec is the text between the marks, so "%1!08X!" gives "08X" and leaves `i` just after
    // the second mark.
    insert.spec = text.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  return true;
}

// The inserts' values: read from a va_list by the kinds the message's
// conversions name (an index no conversion names is read as a
// pointer-sized value), or taken from a DWORD_PTR array.
class Arguments {
 public:
  // Scans the whole message before reading any value, because a va_list can only be read in order
  // and each step must know its type. "%3!d! %1" gives the kinds pointer, pointer, int32. Expand
  // must call this successfully before Format.
  bool Load(const std::wstring& text, DWORD flags, va_list* list) {
    std::vector<ArgKind> kinds;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != L'%' || i + 1 >= text.size()) continue;
      // Skipping the escaped character keeps "%%1" from being taken for insert 1.
      if (text[i + 1] < L'1' || text[i + 1] > L'9') {
        ++i;  // an escape: skip its character
        continue;
      }
      ++i;
      Insert insert;
      ArgKind kind;
      if (!ParseInsert(text, i, insert) || !KindOf(insert.spec, kind)) return false;
      // ParseInsert already stands after the insert, and the loop's own increment would otherwise
      // skip one character.
      --i;
      // Grows to the highest index seen, with gaps filled as pointers. When an index occurs twice,
      // the last conversion decides its kind.
      if (kinds.size() < static_cast<size_t>(insert.index)) kinds.resize(static_cast<size_t>(insert.index), ArgKind::kPointer);
      kinds[static_cast<size_t>(insert.index) - 1] = kind;
    }
    // A message without inserts needs no arguments, so a null list is accepted here and refused
    // only below.
    if (kinds.empty()) return true;
    if (!list) return false;
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
      const DWORD_PTR* array = reinterpret_cast<const DWORD_PTR*>(list);
      // Reads every element up to the highest index, so a message that uses only "%3" still needs
      // an array of three.
      for (size_t k = 0; k < kinds.size(); ++k) values_.push_back(array[k]);
      return true;
    }
    va_list copy;
    // Reading from a copy leaves the caller's list where it was.
    va_copy(copy, *list);
    for (ArgKind kind : kinds) {
      switch (kind) {
        // Going through unsigned int zero-extends the value, so -1 is stored as 0xFFFFFFFF; Format
        // narrows it back to 32 bits.
        case ArgKind::kInt32: values_.push_back(static_cast<unsigned int>(va_arg(copy, int))); break;
        case ArgKind::kInt64: values_.push_back(static_cast<DWORD_PTR>(va_arg(copy, long long))); break;
        case ArgKind::kPointer: values_.push_back(reinterpret_cast<DWORD_PTR>(va_arg(copy, void*))); break;
      }
    }
    va_end(copy);
    return true;
  }

  // The text of one insert; `narrowStrings`: %s is narrow (the A form).
  std::wstring Format(const Insert& insert, bool narrowStrings) const {
    // In range because Load scanned the same text and sized `values_` to the highest index in it.
    DWORD_PTR v = values_[static_cast<size_t>(insert.index) - 1];
    std::wstring spec = L"%" + insert.spec;
    ArgKind kind = ArgKind::kPointer;
    KindOf(insert.spec, kind);
    // A reference into `spec`, so the swap below edits the format string itself.
    wchar_t& conv = spec.back();
    // The formatter is handed a wide format, where the Microsoft rules make %s wide and %S narrow.
    // The A form means the opposite, so the letters trade places.
    if (narrowStrings) {
      if (conv == L's' || conv == L'c') conv = conv == L's' ? L'S' : L'C';
      else if (conv == L'S' || conv == L'C') conv = conv == L'S' ? L's' : L'c';
    }
    // The value is passed with the width its conversion reads; a mismatch in a variadic call would
    // be undefined behaviour.
    switch (kind) {
      case ArgKind::kInt32: return hv::FormatMs(spec.c_str(), static_cast<unsigned int>(v));
      case ArgKind::kInt64: return hv::FormatMs(spec.c_str(), static_cast<unsigned long long>(v));
      case ArgKind::kPointer: break;
    }
    return hv::FormatMs(spec.c_str(), reinterpret_cast<const void*>(v));
  }

 private:
  std::vector<DWORD_PTR> values_;
};

// Output pieces: text, and hard line breaks that width handling keeps.
constexpr wchar_t kHardBreak = 0xE000;  // private use: never in message texts
// Stands for "% " until the end of ApplyWidth. Wrapping looks for L' ' only, so it never breaks a
// line at this one.
constexpr wchar_t kHardSpace = 0xE001;

// Applies escapes and inserts.  False with `error` set.
bool Expand(const std::wstring& text, DWORD flags, va_list* list, bool narrowStrings, std::wstring& out,
            DWORD& error) {
  // Turns off only the inserts; the other escapes are still applied, and the argument list is not
  // touched.
  bool ignoreInserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  Arguments args;
  if (!ignoreInserts && !args.Load(text, flags, list)) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  for (size_t i = 0; i < text.size();) {
    wchar_t c = text[i];
    if (c != L'%') {
      out += c;
      ++i;
      continue;
    }
    // A lone "%" at the very end has nothing to escape and is kept as text.
    if (i + 1 >= text.size()) {
      out += c;
      break;
    }
    wchar_t next = text[i + 1];
    if (next >= L'1' && next <= L'9') {
      size_t start = i;
      ++i;
      Insert insert;
      if (!ParseInsert(text, i, insert)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
      }
      // The insert is copied exactly as written, "!fmt!" part included, so the result can be
      // formatted later.
      if (ignoreInserts) out.append(text, start, i - start);
      else out += args.Format(insert, narrowStrings);
      continue;
    }
    i += 2;
    switch (next) {
      // Ends the message here and drops whatever follows, including a trailing line break in the
      // source text.
      case L'0': return true;
      case L'n': out += kHardBreak; break;
      case L'r': out += L'\r'; break;
      case L't': out += L'\t'; break;
      case L' ': out += kHardSpace; break;
      default: out += next; break;  // %% %. %! and the rest: the character
    }
  }
  return true;
}

// Line handling by the width field, then the hard pieces become text.
std::wstring ApplyWidth(const std::wstring& expanded, DWORD width) {
  std::wstring joined;
  // Width 0 keeps the line breaks of the text as they are; any other width turns them into blanks,
  // and only hard breaks still end a line.
  if (width == 0) {
    joined = expanded;
  } else {
    for (size_t i = 0; i < expanded.size(); ++i) {
      wchar_t c = expanded[i];
      if (c == L'\r' || c == L'\n') {
        // Takes CR LF as one break, so "a\r\nb" becomes "a b" with a single blank.
        if (c == L'\r' && i + 1 < expanded.size() && expanded[i + 1] == L'\n') ++i;
        joined += L' ';
      } else {
        joined += c;
      }
    }
  }
  std::wstring out;
  // The full mask means no length limit: soft breaks are already gone, and nothing is wrapped.
  if (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    out = joined;
  } else {
    // Wrap each hard line at the last blank within `width` characters.
    size_t lineStart = 0;
    // Runs one step past the end so that the last line, which has no hard break after it, is
    // handled too.
    for (size_t i = 0; i <= joined.size(); ++i) {
      if (i < joined.size() && joined[i] != kHardBreak) continue;
      std::wstring_view line(joined.data() + lineStart, i - lineStart);
      while (line.size() > width) {
        // Looks at one character more than the width, since a blank right after a full line is a
        // valid cut. With width 5, "hello world" is cut at 5, the blank is dropped, and "world"
        // fits the next line.
        size_t cut = line.substr(0, width + 1).rfind(L' ');
        // Without a usable blank the word is split at the width. A blank at position 0 is ignored
        // because cutting there would produce an empty line.
        if (cut == std::wstring_view::npos || cut == 0) cut = width;
        out.append(line.substr(0, cut));
        out += L"\r\n";
        line.remove_prefix(cut);
        if (!line.empty() && line.front() == L' ') line.remove_prefix(1);
      }
      out.append(line);
      if (i < joined.size()) out += kHardBreak;
      lineStart = i + 1;
    }
  }
  // The placeholders become real characters only now, after wrapping can no longer confuse them
  // with ordinary breaks and blanks.
  std::wstring result;
  for (wchar_t c : out) {
    if (c == kHardBreak) result += L"\r\n";
    else if (c == kHardSpace) result += L' ';
    else result += c;
  }
  return result;
}

// The formatted message as wide text; false with the last error set.
bool FormatToString(DWORD flags, LPCVOID source, DWORD id, DWORD language, va_list* list, bool narrowStrings,
                    std::wstring& result) {
  constexpr DWORD kKnown = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                           FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // The error reported for unknown flag bits; later failures overwrite it.
  DWORD error = ERROR_INVALID_PARAMETER;
  std::wstring text, expanded;
  // The order matters: unknown flags stop the call before the source is touched, and Expand needs
  // the text that SourceText fills in.
  if ((flags & ~kKnown) || !SourceText(flags, source, id, language, text, error) ||
      !Expand(text, flags, list, narrowStrings, expanded, error)) {
    SetLastError(error);
    return false;
  }
  // The low byte of the flags is the width itself.
  result = ApplyWidth(expanded, flags & FORMAT_MESSAGE_MAX_WIDTH_MASK);
  return true;
}

// Hands `units` (with room for a NUL) to the caller as FormatMessage does.
template <class Ch>
DWORD Deliver(DWORD flags, const std::basic_string<Ch>& units, Ch* buffer, DWORD nSize) {
  // In this mode `buffer` is really the address of a Ch pointer, and nSize is a minimum allocation
  // in characters. The block comes from LocalAlloc, and the caller owns it.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    size_t count = std::max<size_t>(units.size() + 1, nSize);
    auto* out = static_cast<Ch*>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, count * sizeof(Ch)));
    if (!out) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // The terminator is not copied; the zeroed block, at least one unit longer than the text,
    // supplies it.
    std::memcpy(out, units.data(), units.size() * sizeof(Ch));
    *reinterpret_cast<Ch**>(buffer) = out;
    return static_cast<DWORD>(units.size());
  }
  // Ten units need an nSize of at least 11. On failure the caller gets an empty string where there
  // is room for one, never a cut message.
  if (units.size() + 1 > nSize) {
    if (nSize > 0) buffer[0] = Ch(0);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, units.data(), units.size() * sizeof(Ch));
  buffer[units.size()] = Ch(0);
  return static_cast<DWORD>(units.size());
}

// Runs before any other work, so that in allocate mode every later failure leaves the caller's
// pointer null rather than stale.
template <class Ch>
bool Prepare(DWORD flags, Ch* buffer) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<Ch**>(buffer) = nullptr;
  return true;
}
}  // namespace

extern "C" DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  if (!Prepare(dwFlags, lpBuffer)) return 0;
  std::wstring result;
  if (!FormatToString(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, false, result)) return 0;
  return Deliver(dwFlags, result, lpBuffer, nSize);
}

extern "C" DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  if (!Prepare(dwFlags, lpBuffer)) return 0;
  std::wstring wideSource;
  // The shared code reads a string source as wide text, so it is converted first. A null source is
  // passed on unchanged for SourceText to refuse.
  if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource) {
    const char* narrow = static_cast<const char*>(lpSource);
    // An empty source skips the conversion, and c_str() below still gives a non-null pointer to an
    // empty string.
    if (*narrow) {
      int n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
      wideSource.resize(static_cast<size_t>(n));
      MultiByteToWideChar(CP_ACP, 0, narrow, -1, wideSource.data(), n);
      // The length -1 made the count include the NUL, which must not remain as part of the string.
      wideSource.pop_back();
    }
    // Points into `wideSource`, which therefore has to outlive the FormatToString call.
    lpSource = wideSource.c_str();
  }
  std::wstring result;
  if (!FormatToString(dwFlags, lpSource, dwMessageId, dwLanguageId, Arguments, true, result)) return 0;
  std::string bytes;
  // WideCharToMultiByte rejects a length of 0, so an empty result bypasses it.
  if (!result.empty()) {
    int n = WideCharToMultiByte(CP_ACP, 0, result.data(), static_cast<int>(result.size()), nullptr, 0, nullptr, nullptr);
    bytes.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_ACP, 0, result.data(), static_cast<int>(result.size()), bytes.data(), n, nullptr, nullptr);
  }
  // Here nSize and the returned length count bytes in the ANSI code page, not wide characters.
  return Deliver(dwFlags, bytes, lpBuffer, nSize);
}
