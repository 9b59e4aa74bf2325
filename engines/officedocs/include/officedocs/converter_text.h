// The text of a converter's output as the filter's chunks: one chunk a
// line; a chunk after a line break starts a paragraph (CHUNK_EOP), one
// after a form feed a chapter (CHUNK_EOC, a new page), the first has no
// break.  Blank lines at the end of a page and an empty last line are
// dropped.
#pragma once

#include <string>
#include <vector>

#include "officedocs/filter.h"

namespace officedocs {

struct TextChunk {
  CHUNK_BREAKTYPE breakType;
  std::wstring text;
};

std::vector<TextChunk> ChunksOf(const std::wstring& text);

// UTF-8 bytes as text; ill-formed sequences become U+FFFD.
std::wstring DecodeUtf8(const std::string& bytes);

}  // namespace officedocs
