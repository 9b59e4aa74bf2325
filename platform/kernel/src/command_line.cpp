// Splitting a Windows command line into argv by the rules of the C run
// time's start-up code.
#include "winbase.h"

namespace hv {

std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine) {
  std::vector<std::wstring> args;
  if (!commandLine) return args;
  const wchar_t* p = commandLine;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program name: quotes group, backslashes are plain characters.
  std::wstring program;
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) program += *p;
    if (*p == L'"') ++p;
  } else {
    for (; *p && !blank(*p); ++p) program += *p;
  }
  args.push_back(program);
  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    std::wstring arg;
    bool quoted = false;
    while (*p && (quoted || !blank(*p))) {
      size_t backslashes = 0;
      while (*p == L'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2) {
          arg += L'"';
        } else if (quoted && p[1] == L'"') {
          arg += L'"';  // "" inside quotes: one quote, still quoted
          ++p;
        } else {
          quoted = !quoted;
        }
        ++p;
      } else {
        arg.append(backslashes, L'\\');
        if (*p && (quoted || !blank(*p))) arg += *p++;
      }
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace hv
