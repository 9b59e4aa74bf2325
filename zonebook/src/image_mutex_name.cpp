#include "image_mutex_name.h"

#include <cstdint>
#include <cwchar>
#include <filesystem>

#include "text_rules.h"

namespace zonebook {

namespace {

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::wstring ImageFileMutexName(const std::wstring& file_name) {
  if (file_name.empty()) return {};
  // The path the file system sees: the ANSI form the engine is given.
  std::filesystem::path path(Utf8Of(WideOfAnsi(AnsiOf(file_name))));
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) full = std::filesystem::absolute(path, ec).lexically_normal();
  wchar_t name[64];
  std::swprintf(name, 64, L"zonebook.image.%016llx", static_cast<unsigned long long>(Fnv1a(full.string())));
  return name;
}

}  // namespace zonebook
