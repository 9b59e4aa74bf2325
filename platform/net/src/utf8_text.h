// UTF-8 <-> wchar_t text (code points; wchar_t is 32-bit) for names this
// area hands to or takes from libraries: request targets, certificate
// names, Kerberos principal names.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv::net {
// std::nullopt for a surrogate or a value above U+10FFFF.
std::optional<std::string> ToUtf8(std::wstring_view text);

// Malformed sequences become U+FFFD.
std::wstring FromUtf8(std::string_view bytes);
}  // namespace hv::net
