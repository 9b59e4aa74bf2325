/*
 * Converts a file name from the ANSI code page to UTF-8 by way of wide characters, measuring each
 * result before filling it.
 */
#include "ansi_path.h"

#include <vector>

#include "winnls.h"

namespace hv::raster {

std::string FileSystemPathOfAnsi(const char* ansi) {
  if (!ansi || !*ansi) return std::string();
  int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
  // The counts include the terminating null, so 1 is an empty name and 0 a failure.
  if (n <= 1) return std::string();
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide.data(), n);
  int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
  if (m <= 1) return std::string();
  std::string out(size_t(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, out.data(), m, nullptr, nullptr);
  out.resize(size_t(m) - 1);
  return out;
}

}  // namespace hv::raster
