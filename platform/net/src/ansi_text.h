// Header bytes <-> WCHAR text through windows-1252, the ANSI code page.
//
// HTTP header bytes are not text of any one encoding: they are handed to
// callers byte for byte as windows-1252 characters, so that converting back
// with the ANSI code page restores the wire bytes exactly (the five bytes
// 1252 leaves undefined stand for the C1 controls of the same value, as on
// Windows).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv::net {
// Each byte becomes one character.
std::wstring WidenAnsi(std::string_view bytes);
// The same into `out`, which holds bytes.size() characters; returns the
// character after the last one written.
wchar_t* WidenAnsiInto(std::string_view bytes, wchar_t* out);

// Each character becomes one byte; std::nullopt when a character has no
// windows-1252 byte.
std::optional<std::string> NarrowAnsi(std::wstring_view text);
}  // namespace hv::net
