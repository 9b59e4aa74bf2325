// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for login
// tokens, "Basic" credentials, byte-string property values and passwords
// sent to the server, and for the tokens and credentials the local engine
// and the scripted test server receive.
//
// Buffers these functions allocate come from malloc; the caller frees them
// with free.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace repoclient {

// Encodes `count` bytes.  With *text null a buffer is allocated and stored
// in *text; a caller's buffer must hold 4 * ceil(count / 3) + 1 characters.
// The text is NUL-terminated.  Returns its length; 0 (nothing written,
// nothing allocated) for count 0; -1 when the allocation fails.
int Base64Encode(const uint8_t* bytes, size_t count, char** text);
int Base64EncodeWide(const uint8_t* bytes, size_t count, wchar_t** text);

// Decodes a NUL-terminated text: the characters before the first "=" or the
// end, with up to two "=" of padding, in whole groups of four (characters
// after the last whole group are ignored).  *bytes is set to null first,
// then to a new buffer of the result (3 bytes larger than the result, for
// callers that terminate it).  Returns the byte count; 0 (nothing allocated)
// when the text holds no whole group; -1 when the allocation fails.
// Characters outside the alphabet are not rejected: they count as zero bits.
int Base64DecodeNarrow(const char* text, uint8_t** bytes);
int Base64Decode(const wchar_t* text, uint8_t** bytes);

// The same encoding for byte strings (login tokens, "Basic" credentials).
std::string Base64Text(std::string_view bytes);
// The strict decoding for what a peer sends: whole groups of four
// characters of the alphabet, with at most two "=" at the end only.  False,
// with `bytes` empty, for any other text, and for a text longer than
// kMaxBase64Text.
inline constexpr size_t kMaxBase64Text = size_t(1) << 20;
bool Base64Bytes(std::string_view text, std::string& bytes);

}  // namespace repoclient
