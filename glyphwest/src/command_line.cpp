/*
 * Because a switch word must match up to the line's end, only the last switch can decide the mode.
 */
#include "command_line.h"

#include <cwctype>

namespace glyphwest {

Switch ScanCommandLine(const std::wstring& line) {
  size_t at = line.find_first_of(L"-/");
  while (at != std::wstring::npos) {
    std::wstring rest = line.substr(at + 1);
    for (wchar_t& c : rest) c = static_cast<wchar_t>(std::towlower(c));
    if (rest == L"embedding" || rest == L"automation") return Switch::kServe;
    if (rest == L"unregserver") return Switch::kUnregister;
    if (rest == L"regserver") return Switch::kRegister;
    // With "--regserver" the first dash leaves "-regserver"; the second leaves "regserver", which
    // matches.
    at = line.find_first_of(L"-/", at + 1);
  }
  return Switch::kServe;
}

}  // namespace glyphwest
