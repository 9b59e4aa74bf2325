/*
 * Answers lookups in the client string, server message and alias tables through hash maps built
 * once from the static rows. The maps point at the rows' texts without copying them, so returned
 * pointers stay valid and must not be freed.
 */
#include <algorithm>
#include <unordered_map>

#include "error_tables.h"
#include "winerror.h"

namespace repoclient::error_tables {
namespace {

template <size_t N>
bool Contains(const LANGID (&languages)[N], LANGID language) {
  return std::find(std::begin(languages), std::end(languages), language) != std::end(languages);
}

struct Index {
  std::unordered_map<UINT, const wchar_t*> strings;
  // Tells an empty entry from an absent block: if only id 33 has a row, id 40 shares its block 2
  // (ids 32 to 47) and counts as an empty entry.
  std::unordered_map<UINT, bool> blocks;  // block number -> present
  std::unordered_map<DWORD, const wchar_t*> messages;
  std::unordered_map<DWORD, DWORD> aliases;
  Index() {
    // emplace keeps the first row when an id occurs twice.
    for (const auto& row : kClientStrings) {
      strings.emplace(row.id, row.text);
      blocks.emplace(row.id / 16, true);
    }
    for (const auto& row : kServerMessages) messages.emplace(row.id, row.text);
    for (const auto& row : kServerAliases) aliases.emplace(row.code, row.textFrom);
  }
};

const Index& TheIndex() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static const Index index;
  return index;
}

}  // namespace

const wchar_t* FindClientString(UINT id, LANGID language, bool* blockFound) {
  const Index& index = TheIndex();
  *blockFound = Contains(kStringLanguages, language) && index.blocks.count(id / 16) != 0;
  if (!*blockFound) return nullptr;
  auto it = index.strings.find(id);
  return it == index.strings.end() ? nullptr : it->second;
}

const wchar_t* FindServerMessage(DWORD id, LANGID language, DWORD* error) {
  if (language != 0 && !Contains(kMessageLanguages, language)) {
    *error = ERROR_RESOURCE_LANG_NOT_FOUND;
    return nullptr;
  }
  const Index& index = TheIndex();
  auto it = index.messages.find(id);
  if (it == index.messages.end()) {
    *error = ERROR_MR_MID_NOT_FOUND;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return it->second;
}

// Follows one step only; an alias of an alias is not resolved further.
DWORD ServerAlias(DWORD code) {
  const Index& index = TheIndex();
  auto it = index.aliases.find(code);
  return it == index.aliases.end() ? code : it->second;
}

}  // namespace repoclient::error_tables
