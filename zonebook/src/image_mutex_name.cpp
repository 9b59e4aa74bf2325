#include "image_mutex_name.h"

#include "text_rules.h"

namespace zonebook {

std::wstring ImageFileMutexName(const std::wstring& file_name) {
  // The name the other processes make from the same file: the ANSI form.
  std::wstring path = WideOfAnsi(AnsiOf(file_name));
  size_t slash = path.find_last_of(L"\\/");
  std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) base.resize(dot);
  return base;
}

}  // namespace zonebook
