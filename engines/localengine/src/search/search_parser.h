// The parser of the search command language (the grammar is in the
// engine's README, "Search language").  A command becomes a tree of
// SearchNode: words, prefixes, phrases and field conditions joined by AND,
// OR and NOT.  Nothing of the text is written into SQL or into an FTS5
// expression as it stands: words reach the index only as quoted FTS5
// strings (search_index.h), field values only as bound values.
//
// Dates in field conditions are read with the search's date format, a
// pattern of YYYY, MM, DD (and optionally hh, mm, ss) with any other
// characters standing for themselves; an empty format reads "YYYY-MM-DD".
//
// Bounds: a command of at most kMaxCommandBytes, nested at most kMaxDepth
// deep, at most kMaxTerms terms (words, phrases and field conditions;
// the AND, OR and NOT between them are not counted).  Past them, and on any text
// the grammar does not take, Parse throws SearchSyntaxError with the byte
// offset where the text goes wrong.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct fts5_api;

namespace localengine::search {

inline constexpr size_t kMaxCommandBytes = 8192;
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxTerms = 256;
// The tokenizer of the index (the schema's search_index names it too).
inline constexpr const char* kIndexTokenizer[] = {"unicode61", "remove_diacritics", "2"};

class SearchSyntaxError : public std::runtime_error {
 public:
  SearchSyntaxError(size_t position, const std::string& why)
      : std::runtime_error("at " + std::to_string(position + 1) + ": " + why), position(position) {}
  size_t position;
};

struct SearchNode {
  enum class Kind {
    kAnd,
    kOr,
    kNot,
    kWord,     // words[0]; prefix when `prefix`
    kPhrase,   // words in order
    kField,    // [field] compare value, or [field] CONTAINS words/phrase
  };
  Kind kind = Kind::kWord;
  std::vector<std::unique_ptr<SearchNode>> parts;  // kAnd, kOr, kNot (one)
  std::vector<std::string> words;  // folded (lower-case) index words, UTF-8
  bool prefix = false;             // kWord: "word*"
  // kField
  std::string field;       // the field's name as written
  std::string comparison;  // "=", "<>", "<", "<=", ">", ">=", or "contains" (then `parts` holds one word/phrase)
  std::string value;       // the value as written (UTF-8)
  std::optional<int64_t> date;  // the value read as a date (seconds since 1970, UTC) with the date format
  std::optional<double> number; // the value read as a number
  size_t position = 0;
};

std::unique_ptr<SearchNode> Parse(std::string_view command, std::string_view dateFormat);

// The index words of a UTF-8 text, as the index, the commands and the hit
// marking split and fold them: the index's own tokenizer (FTS5's
// unicode61, diacritics removed: kIndexTokenizer) makes them, so runs of
// letters and digits of every script, folded to lower case without their
// diacritics; quotes, dashes and other punctuation part words.  Each word
// with its byte offset and length in `text`.
struct TextWord {
  size_t offset = 0;
  size_t length = 0;
  std::string folded;
};
std::vector<TextWord> SplitWords(std::string_view text);
// The FTS5 interface of a connection (none without FTS5).
fts5_api* FtsOf(sqlite3* db);

// Reads `text` with the date `format` (see above); nullopt when it does not fit.
std::optional<int64_t> ReadDate(std::string_view text, std::string_view format);

}  // namespace localengine::search
