/*
 * Converts text at the engine's two borders, both times through UTF-16: ANSI names from callers
 * become native paths, and recognised UTF-8 becomes the bytes of the text file. Neither function
 * keeps state, and a name that cannot be converted comes back as an empty string.
 */
#include <string_view>
#include <vector>

#include "engine.h"
#include "hvutf16.h"
#include "winbase.h"
#include "winnls.h"

namespace hv::ocreast {

std::string NativePathOfAnsi(const char* ansiPath) {
  if (!ansiPath || !*ansiPath) return std::string();
  int n = MultiByteToWideChar(CP_ACP, 0, ansiPath, -1, nullptr, 0);
  // The length -1 makes the count include the terminator, so 1 is an empty name and 0 a failure.
  if (n <= 1) return std::string();
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, ansiPath, -1, wide.data(), n);
  std::string native;
  DWORD error = 0;
  if (!hv::NativePath(wide.data(), &native, &error)) return std::string();
  return native;
}

std::string TextFileBytes(const std::string& utf8) {
  // Tesseract's text is UTF-8 with "\n" line ends.
  std::wstring wide;
  if (!utf8.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n > 0) {
      wide.resize(static_cast<size_t>(n));
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    }
  }
  std::vector<std::wstring_view> lines;
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    size_t end = rest.find(L'\n');
    std::wstring_view line = rest.substr(0, end);
    while (!line.empty() && (line.back() == L' ' || line.back() == L'\t' || line.back() == L'\r' ||
                             line.back() == L'\f'))
      line.remove_suffix(1);
    // Blank lines between text lines are kept; only those at the end go.
    lines.push_back(line);
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // With no lines left the result is these 2 bytes, the size by which Recognise answers kNoText.
  std::string out("\xFF\xFE", 2);
  for (std::wstring_view line : lines) {
    AppendUtf16Le(out, line);
    AppendUtf16Le(out, L"\r\n");
  }
  return out;
}

}  // namespace hv::ocreast
