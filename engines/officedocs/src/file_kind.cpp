/*
 * Compares a file's opening bytes with what its extension promises. HoldsKindOfExtension lowers
 * the extension, reads at most the first kilobyte, then searches all of it for a PDF header or
 * looks at its very start for the signatures in kKinds. Other extensions pass once the file opens,
 * and a path without an extension passes unopened.
 */
#include "officedocs/file_kind.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace officedocs {

namespace {

constexpr std::string_view kZip("PK\x03\x04", 4);
constexpr std::string_view kCompound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::string_view kRtf("{\\rtf");
constexpr std::string_view kPdf("%PDF-");
// Readers find a PDF's header within its first kilobyte.
constexpr size_t kPdfHeaderWindow = 1024;

struct Kind {
  const char* extensions;  // dotted, each between blanks
  std::string_view first, second;
};

const Kind kKinds[] = {
    {" .odt .ods .odp .odg .odf .docx .docm .dotx .xlsx .xlsm .xltx .pptx .pptm .potx ", kZip, {}},
    {" .doc .dot ", kCompound, kRtf},
    {" .xls .xlt .ppt .pot ", kCompound, {}},
    {" .rtf ", kRtf, {}},
};

std::string LowerExtension(const std::string& path) {
  std::string e = std::filesystem::path(path).extension().string();
  for (char& c : e) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return e;
}

}  // namespace

bool HoldsKindOfExtension(const std::string& nativePath) {
  std::string extension = LowerExtension(nativePath);
  if (extension.empty()) return true;
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) return false;
  std::string head(kPdfHeaderWindow, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  // An empty signature must not count, or the kinds with only one would accept every file.
  auto startsWith = [&](std::string_view s) { return !s.empty() && std::string_view(head).substr(0, s.size()) == s; };
  if (extension == ".pdf") return head.find(kPdf) != std::string::npos;
  for (const Kind& k : kKinds) {
    // The blanks on both sides keep ".doc" from matching inside ".docx".
    if (std::string_view(k.extensions).find(" " + extension + " ") == std::string_view::npos) continue;
    return startsWith(k.first) || startsWith(k.second);
  }
  return true;
}

}  // namespace officedocs
