// Test pages with Chinese, Japanese and Korean text, drawn with Cairo in
// Debian's CJK fonts, and the measures the tests apply to what the engine
// reads back from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv::ocreast::testpages {

struct Sample {
  const char* name;         // test label
  int languageIndex;        // 0 Japanese, 1 Chinese Simplified, 2 Chinese Traditional, 3 Korean
  const char* fontFamily;   // fontconfig family
  std::vector<std::string> lines;  // UTF-8
};

// One sample page per language, in language-index order.
const std::vector<Sample>& Samples();

// Draws `lines` black on white in `fontFamily` at 300 dpi (48-pixel
// characters) and writes a PNG at `path`, turned `quartersClockwise`
// quarter turns.  False when the page cannot be drawn or written.
bool RenderPage(const std::string& path, const char* fontFamily, const std::vector<std::string>& lines,
                int quartersClockwise = 0);

// The sample's text without white space, as wide text.
std::wstring Expected(const Sample& sample);

// 1 - edit distance / length of `expected`, comparing the texts without
// white space; 0 for an empty expected text.
double CharacterAccuracy(std::wstring_view expected, std::wstring_view got);

// The text of a file in the system's text-file form (UTF-16LE with the
// mark FF FE); sets *hasMark and *crlfOnly (every line ends with CR LF).
std::wstring ReadTextFile(const std::string& path, bool* hasMark = nullptr, bool* crlfOnly = nullptr);

}  // namespace hv::ocreast::testpages
