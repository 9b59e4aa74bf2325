// The index's words of a text, split and folded by the index's own
// tokenizer, so that a command's words and the hit marking agree with
// what the index holds.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "search_parser.h"

namespace localengine::search {
namespace {

// The index's tokenizer, taken once from an in-memory connection of its
// own, which stays open as long as the process: the tokenizer's context
// belongs to that connection.
struct Tokenizers {
  fts5_tokenizer methods{};
  void* context = nullptr;
  bool found = false;

  Tokenizers() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return;
    }
    fts5_api* api = FtsOf(db);
    found = api != nullptr && api->xFindTokenizer(api, kIndexTokenizer[0], &context, &methods) == SQLITE_OK;
    connection = db;
  }
  sqlite3* connection = nullptr;
};

const Tokenizers& TheTokenizers() {
  static const Tokenizers* const tokenizers = new Tokenizers;
  return *tokenizers;
}

int Take(void* context, int flags, const char* token, int bytes, int start, int end) {
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  auto& words = *static_cast<std::vector<TextWord>*>(context);
  words.push_back(TextWord{static_cast<size_t>(start), static_cast<size_t>(end - start),
                           std::string(token, static_cast<size_t>(bytes))});
  return SQLITE_OK;
}

}  // namespace

fts5_api* FtsOf(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(s, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  return api;
}

std::vector<TextWord> SplitWords(std::string_view text) {
  const Tokenizers& t = TheTokenizers();
  if (!t.found) throw std::runtime_error("the index's tokenizer is missing");
  Fts5Tokenizer* tokenizer = nullptr;
  const char* arguments[] = {kIndexTokenizer[1], kIndexTokenizer[2]};
  if (t.methods.xCreate(t.context, arguments, 2, &tokenizer) != SQLITE_OK)
    throw std::runtime_error("the index's tokenizer cannot be made");
  std::vector<TextWord> words;
  const int rc = t.methods.xTokenize(tokenizer, &words, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                     static_cast<int>(std::min<size_t>(text.size(), INT_MAX)), Take);
  t.methods.xDelete(tokenizer);
  if (rc != SQLITE_OK) throw std::runtime_error("the index's tokenizer failed");
  return words;
}

}  // namespace localengine::search
