// The rows of the library's client strings and server messages
// (error_tables.cpp) and the lookups over them, which follow the rules of
// string and message resources: a client string is found through its block
// of 16 ids in one language; a message in one language, or with language
// 0 in the first language present.
#pragma once

#include <cstddef>

#include "wintypes.h"

namespace repoclient::error_tables {

struct StringRow {
  UINT id;
  const wchar_t* text;
};
struct MessageRow {
  DWORD id;
  const wchar_t* text;  // message-table form: ends with "%0\r\n" or "\r\n"
};
struct AliasRow {
  DWORD code;
  DWORD textFrom;
};

inline constexpr size_t kClientStringCount = 136;
inline constexpr size_t kServerMessageCount = 121;
inline constexpr size_t kServerAliasCount = 13;

extern const StringRow kClientStrings[kClientStringCount];
extern const MessageRow kServerMessages[kServerMessageCount];
extern const AliasRow kServerAliases[kServerAliasCount];

// The eight languages of the client strings; every one carries the English
// texts.
inline constexpr LANGID kStringLanguages[] = {1033, 1028, 2052, 1034, 1036, 1040, 1046, 12289};
// The languages of the server messages.
inline constexpr LANGID kMessageLanguages[] = {1033};

// The client string `id` in `language`: null with *blockFound false when
// the language has no block of that id (the caller falls back to another
// language); null with *blockFound true when the block exists but the
// entry is empty.
const wchar_t* FindClientString(UINT id, LANGID language, bool* blockFound);

// The raw message text of `id` in `language` (0: the first language that
// has it).  Null with *error ERROR_RESOURCE_LANG_NOT_FOUND when the language
// holds no messages, ERROR_MR_MID_NOT_FOUND when the id has no text.
const wchar_t* FindServerMessage(DWORD id, LANGID language, DWORD* error);

// The id whose text `code` shows, or `code` itself.
DWORD ServerAlias(DWORD code);

}  // namespace repoclient::error_tables
