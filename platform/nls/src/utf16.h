// UTF-32 wide text <-> UTF-16 code units for ICU, which works in UTF-16,
// and <-> UTF-8 for the files and names this library reads.
#pragma once

#include <string>
#include <string_view>

namespace hv::nls {
// Characters above U+FFFF become pairs; lone surrogates and values beyond
// U+10FFFF become U+FFFD.
std::u16string ToU16(std::wstring_view text);
// Pairs become one character; lone surrogate units are kept.
std::wstring FromU16(std::u16string_view units);
// UTF-8 <-> wide text, invalid sequences as U+FFFD (MultiByteToWideChar).
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
}  // namespace hv::nls
