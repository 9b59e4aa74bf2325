// Microsoft printf/scanf forms on the GNU C library.
//
// Formatting does not hand the whole format to vswprintf: glibc converts
// narrow string arguments of wide formats through the C locale (which
// fails for non-ASCII text in the "C" locale) and reads `long` as 64 bits.
// Each conversion is therefore read from the argument list by its
// Microsoft meaning and formatted on its own: numbers through the C
// library with a one-conversion format, strings and characters here, the
// other width converted through the ANSI code page as the CRT does.
#include <cstdio>
#include <cwchar>
#include <string>

#include "hvwchar.h"
#include "winnls.h"

namespace hv {
namespace {
// The length prefix as written in the format. Its meaning is given later, by WideArgument for text
// and GlibcIntegerLength for integers.
enum class Len { kNone, kHH, kH, kL, kLL, kI64, kI32, kI, kZ, kJ, kT, kBigL, kW };

// One parsed conversion. A star is recorded only as a flag here, because its number sits in the
// argument list; FormatV fetches it.
template <class Ch>
struct Spec {
  std::basic_string<Ch> flags;
  int width = -1;  // -1: none
  bool widthStar = false;
  int precision = -1;  // -1: none
  bool precisionStar = false;
  bool suppress = false;  // scanf '*'
  Len len = Len::kNone;
  Ch conv = 0;
};

template <class Ch>
bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// Parses the conversion after '%' at f[i]; leaves i after the conversion
// character.  False at the end of the format.
template <class Ch>
bool ParseSpec(std::basic_string_view<Ch> f, size_t& i, bool scanf, Spec<Ch>& s) {
  // In scanf a star means "read but do not store"; in printf it is a width taken from the
  // arguments, handled below.
  if (scanf && i < f.size() && f[i] == Ch('*')) {
    s.suppress = true;
    ++i;
  }
  // The flags must go before the width, so that "%08d" yields the flag "0" and width 8 rather than
  // width 08.
  while (!scanf && i < f.size() &&
         (f[i] == Ch('-') || f[i] == Ch('+') || f[i] == Ch(' ') || f[i] == Ch('#') || f[i] == Ch('0')))
    s.flags += f[i++];
  if (i < f.size() && f[i] == Ch('*') && !scanf) {
    s.widthStar = true;
    ++i;
  } else if (i < f.size() && IsDigit(f[i])) {
    // The cap is applied after each digit, so the int cannot overflow: the largest intermediate
    // value is 100000 * 10 + 9.
    s.width = 0;
    while (i < f.size() && IsDigit(f[i])) s.width = std::min(s.width * 10 + int(f[i++] - Ch('0')), 100000);
  }
  if (!scanf && i < f.size() && f[i] == Ch('.')) {
    ++i;
    // A point without digits means precision 0, not "none": "%.s" prints no characters.
    s.precision = 0;
    if (i < f.size() && f[i] == Ch('*')) {
      s.precisionStar = true;
      ++i;
    } else {
      while (i < f.size() && IsDigit(f[i])) s.precision = std::min(s.precision * 10 + int(f[i++] - Ch('0')), 100000);
    }
  }
  // Consumes `word` if it stands at i; on a mismatch i stays put, so the next prefix can be tried.
  auto at = [&](const char* word) {
    size_t k = 0;
    for (; word[k]; ++k)
      if (i + k >= f.size() || f[i + k] != Ch(word[k])) return false;
    i += k;
    return true;
  };
  // Longer prefixes come before their own beginnings. If "I" were tried first, "%I64d" would take
  // "6" as its conversion character.
  if (at("I64"))
    s.len = Len::kI64;
  else if (at("I32"))
    s.len = Len::kI32;
  else if (at("I"))
    s.len = Len::kI;
  else if (at("hh"))
    s.len = Len::kHH;
  else if (at("h"))
    s.len = Len::kH;
  else if (at("ll"))
    s.len = Len::kLL;
  else if (at("l"))
    s.len = Len::kL;
  else if (at("w"))
    s.len = Len::kW;
  else if (at("z"))
    s.len = Len::kZ;
  else if (at("j"))
    s.len = Len::kJ;
  else if (at("t"))
    s.len = Len::kT;
  else if (at("L"))
    s.len = Len::kBigL;
  // Reached by a format that ends inside a conversion, such as "%-5l".
  if (i >= f.size()) return false;
  s.conv = f[i++];
  return true;
}

// "n" counts as an integer so that it goes through the integer branches, where FormatV takes its
// argument.
bool IsInteger(int c) { return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X' || c == 'n'; }
bool IsFloat(int c) {
  return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// Whether a string/char conversion of a format of width `fmtWide` means a
// wide argument.
template <class Ch>
bool WideArgument(const Spec<Ch>& s, bool fmtWide) {
  // An explicit prefix settles the width whatever the format: %hs is narrow, %ls and %ws are wide.
  if (s.len == Len::kH) return false;
  if (s.len == Len::kL || s.len == Len::kW) return true;
  // Without such a prefix lower case follows the format and upper case means the other width: %S
  // is narrow in a wide format and wide in a narrow one.
  bool upper = s.conv == Ch('S') || s.conv == Ch('C');
  return upper ? !fmtWide : fmtWide;
}

// The glibc length modifier of an integer conversion.
const char* GlibcIntegerLength(Len len) {
  // "%I64u" becomes "%llu", while "%ld" becomes "%d", since glibc would read 64 bits for "l" where
  // the caller passed 32. The type FormatV reads from the arguments must agree with this mapping.
  switch (len) {
    case Len::kHH:
      return "hh";
    case Len::kH:
      return "h";
    case Len::kLL:
    case Len::kI64:
      return "ll";
    case Len::kI:
    case Len::kZ:
      return "z";
    case Len::kJ:
      return "j";
    case Len::kT:
      return "t";
    default:
      return "";  // none, l (32-bit LONG), I32
  }
}

template <class Ch>
void Append(std::basic_string<Ch>& out, const char* ascii) {
  while (*ascii) out += Ch(*ascii++);
}

// Walks a format: `text` receives each run of plain text ("%%" as "%%",
// and an incomplete conversion at the end as it stands), `conversion` each
// parsed conversion with its source text.
template <class Ch, class Text, class Conversion>
void WalkFormat(std::basic_string_view<Ch> f, bool scanf, Text text, Conversion conversion) {
  // The loop header has no increment: each branch moves i itself, and ParseSpec leaves it behind
  // the conversion.
  for (size_t i = 0; i < f.size();) {
    if (f[i] != Ch('%')) {
      text(f.substr(i++, 1));
      continue;
    }
    size_t start = i++;
    if (i < f.size() && f[i] == Ch('%')) {
      // Both percent signs are passed on so that the callback can decide: Translate must keep the
      // pair, FormatV prints one.
      text(f.substr(start, 2));
      ++i;
      continue;
    }
    Spec<Ch> s;
    if (!ParseSpec(f, i, scanf, s)) {
      text(f.substr(start));
      break;
    }
    // i goes by reference so that the callback can consume more of the format, as Translate does
    // for a scan set.
    conversion(s, f.substr(start, i - start), i);
  }
}

// Rewrites the format for glibc without touching arguments. With fmtWide "%s" becomes "%ls" and
// "%S" becomes "%s"; without it "%S" becomes "%ls".
template <class Ch>
std::basic_string<Ch> Translate(std::basic_string_view<Ch> f, bool fmtWide, bool scanf) {
  std::basic_string<Ch> out;
  WalkFormat(
      f, scanf, [&](std::basic_string_view<Ch> t) { out.append(t); },
      [&](const Spec<Ch>& s, std::basic_string_view<Ch>, size_t& i) {
        out += Ch('%');
        // The parts are written in the order the C library demands: star or flags, width,
        // precision, length, conversion.
        if (s.suppress) out += Ch('*');
        out += s.flags;
        if (s.widthStar) out += Ch('*');
        if (s.width >= 0) Append(out, std::to_string(s.width).c_str());
        if (s.precision >= 0 || s.precisionStar) {
          out += Ch('.');
          if (s.precisionStar)
            out += Ch('*');
          else
            Append(out, std::to_string(s.precision).c_str());
        }
        Ch c = s.conv;
        if (c == Ch('s') || c == Ch('S') || c == Ch('c') || c == Ch('C') || (scanf && c == Ch('['))) {
          // In glibc a plain %s is narrow even in a wide format, so wide arguments need the "l".
          if (WideArgument(s, fmtWide)) out += Ch('l');
          // The capital is lowered because glibc takes %S as %ls; from here on only the prefix
          // tells the width.
          out += c == Ch('S') ? Ch('s') : c == Ch('C') ? Ch('c') : c;
          if (c == Ch('[')) {
            // Copy the scan set up to its closing bracket ("]" first is a member).
            size_t k = i;
            // ParseSpec stopped right after "[", so i is at the set's first character. In "%[^]x]"
            // the "^" and the first "]" are stepped over, and the second "]" closes the set.
            if (k < f.size() && f[k] == Ch('^')) ++k;
            if (k < f.size() && f[k] == Ch(']')) ++k;
            while (k < f.size() && f[k] != Ch(']')) ++k;
            // A set that is never closed is copied up to the end of the format.
            size_t end = k < f.size() ? k + 1 : k;
            out.append(f.substr(i, end - i));
            // Without this WalkFormat would emit the set a second time as plain text.
            i = end;
          }
        } else if (IsInteger(static_cast<int>(c))) {
          Append(out, GlibcIntegerLength(s.len));
          out += c;
        } else if (IsFloat(static_cast<int>(c))) {
          // In printf "l" before a float conversion changes nothing and is dropped; in scanf it
          // separates double from float and must stay.
          if (s.len == Len::kBigL)
            out += Ch('L');
          else if (scanf && s.len == Len::kL)
            out += Ch('l');  // %lf reads a double
          out += c;
        } else {
          out += c;
        }
      });
  return out;
}

// The other width's text of one string argument, through the ANSI code
// page as the CRT converts it.
std::wstring Widen(std::string_view s) {
  // The byte count serves as the capacity, and the resize below trims to what was written. A
  // failed conversion gives an empty string.
  std::wstring out(s.size(), L'\0');
  if (s.empty()) return out;
  int n =
      MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // The first call only measures, since one wide character may need several bytes; the second
  // fills a string of that size.
  int n = WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Convert takes wide text and ConvertNarrow narrow text into the output's type. FormatV can thus
// call either for both output widths, and equal widths are a plain copy.
template <class Ch>
std::basic_string<Ch> Convert(std::wstring_view wide);
template <>
std::wstring Convert<wchar_t>(std::wstring_view wide) {
  return std::wstring(wide);
}
template <>
std::string Convert<char>(std::wstring_view wide) {
  return Narrow(wide);
}
template <class Ch>
std::basic_string<Ch> ConvertNarrow(std::string_view narrow);
template <>
std::wstring ConvertNarrow<wchar_t>(std::string_view narrow) {
  return Widen(narrow);
}
template <>
std::string ConvertNarrow<char>(std::string_view narrow) {
  return std::string(narrow);
}

template <class T>
int PrintOne(wchar_t* buf, size_t n, const wchar_t* spec, T value) {
  return std::swprintf(buf, n, spec, value);
}
// When the buffer is too small snprintf returns the length it wanted, while swprintf returns a
// negative number. AppendNumber handles both.
template <class T>
int PrintOne(char* buf, size_t n, const char* spec, T value) {
  return std::snprintf(buf, n, spec, value);
}

// Formats one numeric conversion with the C library.
template <class Ch, class T>
void AppendNumber(std::basic_string<Ch>& out, const Spec<Ch>& s, int width, int precision, const char* length,
                  T value) {
  // Builds a format with a single conversion. Star values arrive resolved and are written as
  // digits, so the value is the only variable argument; `length` must fit its type T.
  std::basic_string<Ch> spec(1, Ch('%'));
  spec += s.flags;
  if (width >= 0) Append(spec, std::to_string(width).c_str());
  if (precision >= 0) {
    spec += Ch('.');
    Append(spec, std::to_string(precision).c_str());
  }
  Append(spec, length);
  spec += s.conv;
  // The spare 400 is for digits that neither width nor precision counts: a double near 1.8e308
  // prints 309 digits before the point with %f.
  std::basic_string<Ch> buf(static_cast<size_t>(std::max(width, 0) + std::max(precision, 0)) + 400, Ch('\0'));
  int n = PrintOne(buf.data(), buf.size(), spec.c_str(), value);
  // The clamp keeps a truncated snprintf result within the buffer, less its terminator.
  if (n > 0) out.append(buf.data(), static_cast<size_t>(std::min<size_t>(n, buf.size() - 1)));
}

template <class Ch>
void AppendPadded(std::basic_string<Ch>& out, const Spec<Ch>& s, int width, std::basic_string<Ch> text) {
  // Pads with blanks only, whatever other flags are set. Width counts units of the converted
  // output: "abc" in width 5 gets two blanks, in front unless "-" is given.
  bool left = s.flags.find(Ch('-')) != std::basic_string<Ch>::npos;
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? static_cast<size_t>(width) - text.size() : 0;
  if (!left) out.append(pad, Ch(' '));
  out += text;
  if (left) out.append(pad, Ch(' '));
}

template <class Ch>
std::basic_string<Ch> FormatV(const Ch* format, va_list args) {
  std::basic_string<Ch> out;
  if (!format) return out;
  std::basic_string_view<Ch> f(format);
  // The output type fixes the format's width, and with it what an unprefixed %s means.
  constexpr bool kWide = sizeof(Ch) == sizeof(wchar_t);
  WalkFormat(
      f, false,
      [&](std::basic_string_view<Ch> t) {
        out.append(t.size() == 2 && t[0] == Ch('%') && t[1] == Ch('%') ? t.substr(1) : t);
      },
      [&](Spec<Ch> s, std::basic_string_view<Ch> source, size_t&) {
        int width = s.width, precision = s.precision;
        // Arguments are taken in the order of the list: star width, star precision, then the
        // value. Another order would shift all later reads.
        if (s.widthStar) {
          width = va_arg(args, int);
          // A negative star width asks for left alignment: -8 becomes the flag "-" and width 8.
          if (width < 0) {
            s.flags += Ch('-');
            width = -width;
          }
        }
        if (s.precisionStar) {
          precision = va_arg(args, int);
          // A negative star precision counts as none given.
          if (precision < 0) precision = -1;
        }
        Ch c = s.conv;
        if (c == Ch('s') || c == Ch('S')) {
          std::basic_string<Ch> text;
          if (WideArgument(s, kWide)) {
            const wchar_t* p = va_arg(args, const wchar_t*);
            std::wstring_view v = p ? std::wstring_view(p) : std::wstring_view(L"(null)");
            // The precision cuts the argument before conversion, so it counts the argument's own
            // units: wide characters here, bytes in the narrow branch.
            if (precision >= 0 && static_cast<size_t>(precision) < v.size())
              v = v.substr(0, static_cast<size_t>(precision));
            text = Convert<Ch>(v);
          } else {
            const char* p = va_arg(args, const char*);
            std::string_view v = p ? std::string_view(p) : std::string_view("(null)");
            if (precision >= 0 && static_cast<size_t>(precision) < v.size())
              v = v.substr(0, static_cast<size_t>(precision));
            text = ConvertNarrow<Ch>(v);
          }
          AppendPadded(out, s, width, text);
        } else if (c == Ch('c') || c == Ch('C')) {
          // Variadic calls promote char to int, so one int is read for either width.
          int value = va_arg(args, int);
          std::basic_string<Ch> text;
          if (WideArgument(s, kWide)) {
            wchar_t w = static_cast<wchar_t>(value);
            // The explicit length of one keeps a zero character from being taken as the end of the
            // text.
            text = Convert<Ch>(std::wstring_view(&w, 1));
          } else {
            char b = static_cast<char>(value);
            text = ConvertNarrow<Ch>(std::string_view(&b, 1));
          }
          AppendPadded(out, s, width, text);
        } else if (IsInteger(static_cast<int>(c))) {
          bool isSigned = c == Ch('d') || c == Ch('i');
          const char* length = GlibcIntegerLength(s.len);
          // The pointer is still taken from the list so that later conversions read their own
          // arguments.
          if (c == Ch('n')) {
            (void)va_arg(args, void*);  // %n writes nothing here: it is a classic attack vector
          } else if (s.len == Len::kLL || s.len == Len::kI64) {
            if (isSigned)
              AppendNumber(out, s, width, precision, length, va_arg(args, long long));
            else
              AppendNumber(out, s, width, precision, length, va_arg(args, unsigned long long));
          } else if (s.len == Len::kI || s.len == Len::kZ || s.len == Len::kT) {
            // These lengths are as wide as a pointer, so ptrdiff_t and size_t match the "z" or "t"
            // passed along.
            if (isSigned)
              AppendNumber(out, s, width, precision, length, va_arg(args, ptrdiff_t));
            else
              AppendNumber(out, s, width, precision, length, va_arg(args, size_t));
          } else if (s.len == Len::kJ) {
            if (isSigned)
              AppendNumber(out, s, width, precision, length, va_arg(args, intmax_t));
            else
              AppendNumber(out, s, width, precision, length, va_arg(args, uintmax_t));
          } else {
            // Covers no prefix, h, hh, l and I32. Short types arrive promoted to int, and "l" is
            // 32 bits here, so a 64-bit value needs ll or I64.
            if (isSigned)
              AppendNumber(out, s, width, precision, length, va_arg(args, int));
            else
              AppendNumber(out, s, width, precision, length, va_arg(args, unsigned int));
          }
        } else if (IsFloat(static_cast<int>(c))) {
          // A float argument arrives as double by promotion, so only "L" needs a type of its own.
          if (s.len == Len::kBigL)
            AppendNumber(out, s, width, precision, "L", va_arg(args, long double));
          else
            AppendNumber(out, s, width, precision, "", va_arg(args, double));
        } else if (c == Ch('p')) {
          // The text is glibc's: lower-case hex after "0x", and "(nil)" for null.
          AppendNumber(out, s, width, precision, "", va_arg(args, void*));
        } else {
          // No value is read for it, as its type is unknown.
          out.append(source);  // unknown conversion: as it stands
        }
      });
  return out;
}
}  // namespace

// The character type of the format and the meaning of %s are independent here: `width` alone
// decides what an unprefixed %s stands for.
std::wstring TranslateMsFormat(std::wstring_view format, FormatWidth width) {
  return Translate(format, width == FormatWidth::kWide, false);
}
std::string TranslateMsFormat(std::string_view format, FormatWidth width) {
  return Translate(format, width == FormatWidth::kWide, false);
}

// Consumes `args`; afterwards the caller may only pass it to va_end.
std::wstring FormatMsV(const wchar_t* format, va_list args) { return FormatV(format, args); }
std::string FormatMsV(const char* format, va_list args) { return FormatV(format, args); }

std::wstring FormatMs(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = FormatV(format, args);
  va_end(args);
  return out;
}

std::string FormatMs(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

// Translation matters for what is written through the pointers: "%ld" becomes "%d" and stores 32
// bits, where glibc would store 64. Unprefixed %s stores wide characters.
int ScanMs(const wchar_t* text, const wchar_t* format, ...) {
  if (!text || !format) return EOF;
  std::wstring f = Translate(std::wstring_view(format), true, true);
  va_list args;
  va_start(args, format);
  int r = std::vswscanf(text, f.c_str(), args);
  va_end(args);
  return r;
}

// As the wide form, except that an unprefixed %s stores narrow characters.
int ScanMs(const char* text, const char* format, ...) {
  if (!text || !format) return EOF;
  std::string f = Translate(std::string_view(format), false, true);
  va_list args;
  va_start(args, format);
  int r = std::vsscanf(text, f.c_str(), args);
  va_end(args);
  return r;
}
}  // namespace hv

// The call has no buffer size, so the buffer must have room for the whole result, at most 1024
// characters with the terminator. A null format yields an empty string.
extern "C" int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  constexpr size_t kLimit = 1024;
  if (!buffer) return 0;
  va_list args;
  va_start(args, format);
  std::wstring out = hv::FormatMsV(format, args);
  va_end(args);
  // Cuts to 1023 characters so that the terminator still fits the limit.
  if (out.size() > kLimit - 1) out.resize(kLimit - 1);
  // copy writes no terminator, hence the next statement.
  out.copy(buffer, out.size());
  buffer[out.size()] = L'\0';
  return static_cast<int>(out.size());
}
