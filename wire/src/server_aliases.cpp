// The thirteen server codes whose text is another message's: the code
// returned to the caller stays; only the text shown comes from the other
// message (the one the server's own messages use for the same failure).
#include "server_aliases.h"

namespace repoclient::error_tables {

const AliasRow kServerAliases[kServerAliasCount] = {
    {0xC004232Au, 0xC0041BBFu},
    {0xC004232Bu, 0xC0041D7Eu},
    {0xC004232Du, 0xC0041C8Eu},
    {0xC004232Eu, 0xC0041BC6u},
    {0xC0042330u, 0xC0041B8Au},
    {0xC0042332u, 0xC0041CA3u},
    {0xC0042334u, 0xC0041BE4u},
    {0xC0042335u, 0xC0041CA4u},
    {0xC0042337u, 0xC0041BD0u},
    {0xC004234Du, 0xC0041D92u},
    {0xC0042355u, 0xC0041CDEu},
    {0xC0042356u, 0xC0041B6Fu},
    {0xC0042359u, 0xC0041CA8u},
};

DWORD ServerAlias(DWORD code) {
  for (const auto& row : kServerAliases)
    if (row.code == code) return row.textFrom;
  return code;
}

}  // namespace repoclient::error_tables
