/*
 * Measures a wide path as UTF-8 with its NUL, fills a string of that size, and cuts the NUL off
 * before returning it.
 */
#include "hvfile/file_path.h"

#include <cwchar>

#include "winnls.h"

namespace hv {

std::string FileSystemPath(const wchar_t* path) {
  if (!path || !*path) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n) - 1);  // the NUL
  return out;
}

}  // namespace hv
