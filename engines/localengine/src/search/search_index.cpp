#include "search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include "../query/query_compiler.h"
#include "../reply_trees.h"
#include "../sqlite_statement.h"
#include "hvutf16.h"
#include "localengine/rights.h"
#include "localengine/store.h"
#include "visibility.h"
#include "hvwchar.h"

namespace localengine::search {
namespace {

std::string FtsString(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

using Value = std::variant<int64_t, std::string>;

// One word of the command with what it stands for, for the hit marking.
struct Term {
  std::vector<std::set<std::string>> sequence;  // the forms each word of a phrase may take
  bool prefix = false;
  std::optional<int64_t> field;  // only in this field's values
  std::string expression;        // its FTS5 expression: the texts that hold it
  size_t phrases = 1;            // the FTS5 phrases of the expression
};

class Compiler {
 public:
  Compiler(sqlite3* db, int64_t repository, const Fuzzy& fuzzy) : db_(db), repository_(repository), fuzzy_(fuzzy) {}

  std::string Sql(const SearchNode& node, bool positive) {
    switch (node.kind) {
      case SearchNode::Kind::kAnd:
      case SearchNode::Kind::kOr: {
        std::string sql;
        for (const auto& part : node.parts) {
          if (!sql.empty()) sql += node.kind == SearchNode::Kind::kAnd ? " INTERSECT " : " UNION ";
          sql += "SELECT entry FROM (" + Sql(*part, positive) + ")";
        }
        return sql;
      }
      case SearchNode::Kind::kNot:
        binds.emplace_back(repository_);
        return "SELECT id AS entry FROM entries WHERE repository = ? EXCEPT SELECT entry FROM (" +
               Sql(*node.parts[0], !positive) + ")";
      case SearchNode::Kind::kWord:
      case SearchNode::Kind::kPhrase: return Words(node, std::nullopt, positive);
      case SearchNode::Kind::kField: return Field(node, positive);
    }
    return {};
  }

  std::vector<Value> binds;
  std::vector<Term> terms;
  // The term of each word, phrase or field word node outside NOT.
  std::map<const SearchNode*, size_t> termOf;

 private:
  std::optional<int64_t> FieldId(const std::string& name) {
    Statement s(db_, "SELECT id FROM fields WHERE repository = ? AND name = ?");
    s.Bind(1, repository_).Bind(2, name);
    if (!s.Step()) return std::nullopt;
    return s.Int(0);
  }

  const std::vector<std::string>& Vocabulary() {
    if (!vocabularyRead_) {
      Statement s(db_, "SELECT term FROM search_terms");
      while (s.Step()) vocabulary_.push_back(s.Text(0));
      vocabularyRead_ = true;
    }
    return vocabulary_;
  }

  // The forms a word of the command takes: itself, and under a fuzzy mode
  // the index's words near enough to it.
  std::set<std::string> Forms(const std::string& word) {
    std::set<std::string> forms{word};
    size_t most = 0;
    if (fuzzy_.mode == 1) most = word.size() * static_cast<size_t>(100 - std::clamp(fuzzy_.percent, 0, 100)) / 100;
    if (fuzzy_.mode == 2) most = static_cast<size_t>(std::max(fuzzy_.letters, 0));
    if (most == 0) return forms;
    std::vector<std::pair<size_t, std::string>> near;
    for (const std::string& term : Vocabulary()) {
      if (term == word) continue;
      const size_t d = EditDistance(word, term, most);
      if (d <= most) near.emplace_back(d, term);
    }
    std::sort(near.begin(), near.end());
    for (size_t i = 0; i < near.size() && forms.size() < kMaxFuzzyTerms; ++i) forms.insert(near[i].second);
    return forms;
  }

  std::string Words(const SearchNode& node, std::optional<int64_t> field, bool positive) {
    Term term;
    term.field = field;
    term.prefix = node.prefix;
    std::string expression;
    if (node.kind == SearchNode::Kind::kWord && !node.prefix) {
      term.sequence.push_back(Forms(node.words[0]));
      for (const std::string& form : term.sequence[0]) {
        if (!expression.empty()) expression += " OR ";
        expression += FtsString(form);
      }
      term.phrases = term.sequence[0].size();
    } else {
      std::string phrase;
      for (const std::string& w : node.words) {
        if (!phrase.empty()) phrase += ' ';
        phrase += w;
        term.sequence.push_back({w});
      }
      expression = FtsString(phrase) + (node.prefix ? "*" : "");
    }
    term.expression = expression;
    if (positive) {
      termOf[&node] = terms.size();
      terms.push_back(std::move(term));
    }
    binds.emplace_back(expression);
    std::string sql =
        "SELECT r.entry AS entry FROM search_index JOIN search_rows r ON r.id = search_index.rowid "
        "WHERE search_index MATCH ?";
    if (field) {
      binds.emplace_back(*field);
      sql += " AND r.field = ?";
    }
    return sql;
  }

  std::string Field(const SearchNode& node, bool positive) {
    std::optional<int64_t> field = FieldId(node.field);
    if (!field) return "SELECT NULL AS entry WHERE 0";
    if (node.comparison == "contains") return Words(*node.parts[0], field, positive);
    binds.emplace_back(*field);
    std::string sql = "SELECT entry FROM entry_field_values WHERE field = ? AND ";
    const std::string& c = node.comparison;
    if (node.date) {
      sql += "hv_date(value) " + c + " ?";
      binds.emplace_back(*node.date);
    } else if (node.number) {
      sql += "CAST(hv_text(value) AS REAL) " + c + " CAST(? AS REAL)";
      binds.emplace_back(node.value);
    } else {
      sql += "hv_text(value) " + c + " ? COLLATE NOCASE";
      binds.emplace_back(node.value);
    }
    return sql;
  }

  sqlite3* db_;
  int64_t repository_;
  Fuzzy fuzzy_;
  bool vocabularyRead_ = false;
  std::vector<std::string> vocabulary_;
};

struct Watch {
  const RunLimits* limits;
  bool timedOut = false;
};

int Interrupt(void* context) {
  Watch& watch = *static_cast<Watch*>(context);
  if (watch.limits->cancel && watch.limits->cancel->load()) return 1;
  if (std::chrono::steady_clock::now() > watch.limits->deadline) {
    watch.timedOut = true;
    return 1;
  }
  return 0;
}

void CheckGoOn(const RunLimits& limits) {
  if (limits.cancel && limits.cancel->load()) throw SearchStopped(SearchStopped::Why::kCancelled);
  if (std::chrono::steady_clock::now() > limits.deadline) throw SearchStopped(SearchStopped::Why::kTime);
}

bool Matches(const std::set<std::string>& forms, const std::string& word, bool prefix) {
  if (!prefix) return forms.count(word) != 0;
  const std::string& start = *forms.begin();
  return word.compare(0, start.size(), start) == 0;
}

// The character of UTF-8 text that starts at byte `at` (a malformed byte
// stands for itself) and its length in bytes.
std::pair<char32_t, size_t> CharacterAt(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {c, 1};
  char32_t value = c & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {value, length};
}

// Marks the hits of `terms` in one text of the entry.
void MarkText(const std::vector<Term>& terms, int64_t row, int32_t page, int64_t field, const std::string& body,
              std::vector<Hit>& hits) {
  bool any = false;
  for (const Term& term : terms) any = any || !term.field || *term.field == field;
  if (!any) return;
  const std::vector<TextWord> words = SplitWords(body);
  std::vector<bool> marked(words.size(), false);
  for (const Term& term : terms) {
    if (term.field && *term.field != field) continue;
    const size_t n = term.sequence.size();
    for (size_t i = 0; i + n <= words.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < n && all; ++k)
        all = Matches(term.sequence[k], words[i + k].folded, term.prefix && k + 1 == n);
      if (!all) continue;
      for (size_t k = 0; k < n; ++k) marked[i + k] = true;
    }
  }
  // Walk the text once: the UTF-16 offsets, and the page's words by the
  // rule its word locations follow (IsPageWordCharacter), whose number
  // gives a hit its location record.
  size_t at = 0;
  int32_t units = 0;
  int32_t pageWords = 0;
  bool inWord = false;
  for (size_t i = 0; i < words.size() && hits.size() < kMaxHitsPerEntry; ++i) {
    if (!marked[i]) continue;
    while (at < words[i].offset) {
      const auto [c, length] = CharacterAt(body, at);
      const bool word = hv::IsPageWordCharacter(c);
      if (word && !inWord) ++pageWords;
      inWord = word;
      units += c >= 0x10000 ? 2 : 1;
      at += length;
    }
    const bool startsWord = at < body.size() && hv::IsPageWordCharacter(CharacterAt(body, at).first);
    Hit hit;
    hit.row = row;
    hit.page = page;
    hit.field = field;
    hit.offset = units;
    hit.length = Utf16Units(std::string_view(body).substr(words[i].offset, words[i].length));
    // Within a page word (a token after an @), or the word it begins;
    // a token of characters no page word holds has no record.
    hit.word = page > 0 && (inWord || startsWord) ? pageWords - (inWord ? 1 : 0) : -1;
    hits.push_back(hit);
  }
}

Outcome Run(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy, bool includeShortcuts,
            const RunLimits& limits);
void RegisterFunctionsOnce(sqlite3* db);

}  // namespace

void IndexPageText(sqlite3* db, const Store& store, int64_t entry, int64_t page,
                   const std::optional<ContentRecord>& text) {
  Statement(db, "DELETE FROM search_rows WHERE page = ?").Bind(1, page).Step();
  if (!text) return;
  std::ifstream in(store.ContentPath(text->id), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string body = Utf8(PageText(bytes));
  if (body.empty()) return;
  Statement s(db, "INSERT INTO search_rows(entry, page, field, body) VALUES(?, ?, 0, ?)");
  s.Bind(1, entry).Bind(2, page).Bind(3, body).Step();
}

void CopyPageText(sqlite3* db, int64_t from, int64_t entry, int64_t to) {
  Statement s(db, "INSERT INTO search_rows(entry, page, field, body) SELECT ?, ?, field, body FROM search_rows "
                  "WHERE page = ? ORDER BY id");
  s.Bind(1, entry).Bind(2, to).Bind(3, from).Step();
}

void MovePageText(sqlite3* db, int64_t page, int64_t entry) {
  Statement(db, "UPDATE search_rows SET entry = ? WHERE page = ?").Bind(1, entry).Bind(2, page).Step();
}

std::wstring PageText(std::string_view stored) {
  std::string units(stored);
  size_t at = 0;
  if (units.size() >= 2) {
    const unsigned char a = static_cast<unsigned char>(units[0]), b = static_cast<unsigned char>(units[1]);
    if (a == 0xFF && b == 0xFE) at = 2;
    // A big-endian mark says how the units are stored.
    if (a == 0xFE && b == 0xFF) {
      at = 2;
      for (size_t i = at; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
    }
  }
  return hv::FromUtf16Le(units.data() + at, units.size() - at);
}

Outcome RunSearch(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy,
                  bool includeShortcuts, const RunLimits& limits) {
  RegisterFunctionsOnce(db);
  Watch watch{&limits};
  sqlite3_progress_handler(db, 2000, Interrupt, &watch);
  struct Clear {
    sqlite3* db;
    ~Clear() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } clear{db};
  // One read transaction: the entries and their texts at one state (its
  // statements kept prepared, like the search's others).
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own) Statement(db, "BEGIN").Step();
  struct End {
    sqlite3* db;
    bool own;
    ~End() {
      if (!own) return;
      try {
        Statement(db, "COMMIT").Step();
      } catch (const StoreError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
  } end{db, own};

  try {
    return Run(db, repository, command, fuzzy, includeShortcuts, limits);
  } catch (const StoreError&) {
    // An interrupted statement fails as a store error: it is the stop.
    if (limits.cancel && limits.cancel->load()) throw SearchStopped(SearchStopped::Why::kCancelled);
    if (watch.timedOut) throw SearchStopped(SearchStopped::Why::kTime);
    throw;
  }
}

namespace {

// ---- counting hits from the index ----

// What the counting function needs of a search: the term of each phrase
// of the counting expression, in the order they stand in it.
struct PhraseTerms {
  const std::vector<Term>* terms = nullptr;
  std::vector<size_t> termOfPhrase;
};

// The terms of the counting statement this thread steps (set around its
// steps, so that the statement's text stays the same from one search to
// the next and its prepared form is kept).
thread_local const PhraseTerms* t_counting = nullptr;

class Counting {
 public:
  explicit Counting(const PhraseTerms& phrases) { t_counting = &phrases; }
  ~Counting() { t_counting = nullptr; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
};

// hv_marked(search_index, field): the hits of the current text, as
// MarkText marks them (every word of an occurrence of a term that may be
// in this text, each word once), and which terms it holds (bit i: term i,
// the first 64); a 16-byte blob of the two as native 64-bit integers.
// The terms are the counting statement's (Counting).
void MarkedWords(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int count,
                 sqlite3_value** values) {
  const PhraseTerms* phrases = count == 1 ? t_counting : nullptr;
  if (phrases == nullptr) {
    sqlite3_result_error(context, "hv_marked: (field) while a search counts", -1);
    return;
  }
  const int64_t field = sqlite3_value_int64(values[0]);
  int instances = 0;
  if (int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  // One buffer a thread for every text the statement steps through.
  thread_local std::vector<int> words;
  words.clear();
  uint64_t held = 0;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    if (phrase < 0 || static_cast<size_t>(phrase) >= phrases->termOfPhrase.size()) continue;
    const size_t t = phrases->termOfPhrase[static_cast<size_t>(phrase)];
    const Term& term = (*phrases->terms)[t];
    if (term.field && *term.field != field) continue;
    if (t < 64) held |= uint64_t{1} << t;
    const int size = api->xPhraseSize(fts, phrase);
    for (int k = 0; k < size; ++k) words.push_back(offset + k);
  }
  std::sort(words.begin(), words.end());
  const int64_t result[2] = {static_cast<int64_t>(std::unique(words.begin(), words.end()) - words.begin()),
                             static_cast<int64_t>(held)};
  sqlite3_result_blob(context, result, sizeof result, SQLITE_TRANSIENT);
}

// Registers hv_marked on the index of `db`.
void RegisterMarked(sqlite3* db) {
  fts5_api* api = FtsOf(db);
  if (api == nullptr || api->xCreateFunction(api, "hv_marked", nullptr, MarkedWords, nullptr) != SQLITE_OK)
    throw StoreError("search: the index's functions cannot be registered");
}

// Registers the functions of the search's statements on `db` unless it has
// them: a function registered again would expire every statement prepared
// on the connection (each then prepared anew), and the index's list of
// functions would grow with each search.
void RegisterFunctionsOnce(sqlite3* db) {
  constexpr const char* kProbe =
      "SELECT hv_marked(search_index, 0), hv_text(NULL), hv_date(NULL) FROM search_index WHERE 0";
  try {
    Statement probe(db, kProbe);
    return;
  } catch (const StoreError&) {
  }
  query::RegisterFunctions(db);
  RegisterMarked(db);
  // Prepared now, the probe is kept for the connection's next search.
  Statement probe(db, kProbe);
}

// A command whose entries follow from which of its terms their texts
// hold: words, phrases and field words (CONTAINS) joined by AND and OR,
// at most 64 terms.
bool FollowsFromTerms(const SearchNode& node) {
  switch (node.kind) {
    case SearchNode::Kind::kAnd:
    case SearchNode::Kind::kOr:
      for (const auto& part : node.parts)
        if (!FollowsFromTerms(*part)) return false;
      return true;
    case SearchNode::Kind::kNot: return false;
    case SearchNode::Kind::kWord:
    case SearchNode::Kind::kPhrase: return true;
    case SearchNode::Kind::kField: return node.comparison == "contains";
  }
  return false;
}

bool Holds(const SearchNode& node, const std::map<const SearchNode*, size_t>& termOf, uint64_t held) {
  switch (node.kind) {
    case SearchNode::Kind::kAnd:
      for (const auto& part : node.parts)
        if (!Holds(*part, termOf, held)) return false;
      return true;
    case SearchNode::Kind::kOr:
      for (const auto& part : node.parts)
        if (Holds(*part, termOf, held)) return true;
      return false;
    case SearchNode::Kind::kField: return node.parts.empty() ? false : Holds(*node.parts[0], termOf, held);
    case SearchNode::Kind::kWord:
    case SearchNode::Kind::kPhrase: {
      auto it = termOf.find(&node);  // none: a field no template has
      return it != termOf.end() && (held >> it->second & 1) != 0;
    }
    case SearchNode::Kind::kNot: return false;
  }
  return false;
}

// One text that holds a term: its row and hits.
struct TextHits {
  int64_t row = 0;
  int64_t hits = 0;
};

// An entry met by the counting pass.
struct Met {
  int64_t entry = 0;
  int type = 0;
  std::string name;
  int64_t parent = 0;
  bool ownList = false;  // its list of rights was written
  bool hasFile = false;
  uint64_t held = 0;
  std::vector<TextHits> texts;  // in the order of their rows
};


}  // namespace

struct Marking {
  std::vector<Term> terms;
};

namespace {

// The texts of the repository's entries that hold a term of `terms`, with
// their hits and which terms they hold, by entry (in the order of the
// entries, each entry's texts in the order of their rows): of the entries
// in `only` when given, else of at most `most` entries (none past that).
// The entries are gathered in the order they are met (their place by a
// hash) and put in order once.
std::optional<std::vector<Met>> CountHits(sqlite3* db, int64_t repository, const std::vector<Term>& terms,
                                                bool includeShortcuts, const RunLimits& limits,
                                                const std::set<int64_t>* only, size_t most) {
  PhraseTerms phrases;
  phrases.terms = &terms;
  std::string expression;
  for (size_t t = 0; t < terms.size(); ++t) {
    if (!expression.empty()) expression += " OR ";
    expression += "(" + terms[t].expression + ")";
    phrases.termOfPhrase.insert(phrases.termOfPhrase.end(), terms[t].phrases, t);
  }
  // The texts' places come from search_rows_place, which holds them
  // without the texts themselves (the planner, without statistics, would
  // read each text's row).
  std::string sql =
      "SELECT r.entry, r.id, hv_marked(search_index, r.field), e.type, e.name, e.parent, "
      "e.id IN (SELECT entry FROM entry_acls), e.content IS NOT NULL FROM search_index "
      "JOIN search_rows r INDEXED BY search_rows_place ON r.id = search_index.rowid JOIN entries e ON e.id = r.entry "
      "WHERE search_index MATCH ?1 AND e.repository = ?2 AND e.parent IS NOT NULL AND e.type IN (";
  sql += includeShortcuts ? "-2, -1, 0, 1)" : "-2, 0, 1)";
  if (limits.caller) sql += kOutOfTheBin;
  Statement s(db, sql);
  s.Bind(1, expression).Bind(2, repository);
  const Counting counting(phrases);
  std::vector<Met> met;
  std::unordered_map<int64_t, size_t> placeOf;
  size_t rows = 0;
  while (s.Step()) {
    if (++rows % 1024 == 0) CheckGoOn(limits);
    int64_t counted[2] = {0, 0};
    if (sqlite3_column_bytes(s.get(), 2) == sizeof counted)
      std::memcpy(counted, sqlite3_column_blob(s.get(), 2), sizeof counted);
    const int64_t entry = sqlite3_column_int64(s.get(), 0);
    if (only && only->count(entry) == 0) continue;
    auto [at, added] = placeOf.try_emplace(entry, met.size());
    if (added) {
      if (met.size() == most) return std::nullopt;
      met.emplace_back().entry = entry;
    }
    Met& m = met[at->second];
    if (m.texts.empty() && !only) {
      m.type = sqlite3_column_int(s.get(), 3);
      const unsigned char* name = sqlite3_column_text(s.get(), 4);
      m.name.assign(name ? reinterpret_cast<const char*>(name) : "",
                    static_cast<size_t>(sqlite3_column_bytes(s.get(), 4)));
      m.parent = sqlite3_column_int64(s.get(), 5);
      m.ownList = sqlite3_column_int(s.get(), 6) != 0;
      m.hasFile = sqlite3_column_int(s.get(), 7) != 0;
    }
    m.held |= static_cast<uint64_t>(counted[1]);
    m.texts.push_back(TextHits{sqlite3_column_int64(s.get(), 1), counted[0]});
  }
  std::sort(met.begin(), met.end(), [](const Met& a, const Met& b) { return a.entry < b.entry; });
  return met;
}

Outcome Run(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy, bool includeShortcuts,
            const RunLimits& limits) {
  Compiler compiler(db, repository, fuzzy);
  std::string commandSql = compiler.Sql(command, true);
  auto marking = std::make_shared<Marking>();
  Outcome outcome;
  // What the caller may list: the statements leave the recycle bin out,
  // the browse right is decided here.
  std::optional<BrowseRights> browse;
  if (limits.caller) browse.emplace(db, *limits.caller);
  auto add = [&](int64_t id, int type, std::string name, int64_t parent, bool ownList, bool hasFile) {
    if (browse && !browse->MayBrowse(id, parent, type, ownList)) return true;
    if (outcome.found.size() == kMaxResults) {
      outcome.truncated = true;
      return false;
    }
    outcome.found.push_back(Found{id, type, std::move(name), hasFile, 0, false, {}});
    return true;
  };
  std::optional<std::vector<Met>> met;
  if (FollowsFromTerms(command) && !compiler.terms.empty() && compiler.terms.size() <= 64) {
    // The entries are those whose texts together hold what the command
    // asks: one pass (while the entries met stay within bounds).
    met = CountHits(db, repository, compiler.terms, includeShortcuts, limits, nullptr, kMostEntriesMet);
    if (met)
      for (Met& m : *met)
        if (Holds(command, compiler.termOf, m.held) &&
            !add(m.entry, m.type, std::move(m.name), m.parent, m.ownList, m.hasFile))
          break;
  }
  if (!met) {
    std::string sql =
        "SELECT e.id, e.type, e.name, e.parent, e.id IN (SELECT entry FROM entry_acls), e.content IS NOT NULL "
        "FROM entries e "
        "WHERE e.repository = ? AND e.type IN (";
    sql += includeShortcuts ? "-2, -1, 0, 1" : "-2, 0, 1";
    sql += ") AND e.parent IS NOT NULL";
    if (limits.caller) sql += kOutOfTheBin;
    sql += " AND e.id IN (" + commandSql + ") ORDER BY e.id";
    Statement s(db, sql);
    s.Bind(1, repository);
    int at = 2;
    for (const Value& v : compiler.binds) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) s.Bind(at, *i);
      else s.Bind(at, std::get<std::string>(v));
      ++at;
    }
    while (s.Step())
      if (!add(s.Int(0), static_cast<int>(s.Int(1)), s.Text(2), s.Int(3), s.Int(4) != 0, s.Int(5) != 0)) break;
    std::set<int64_t> found;
    for (const Found& f : outcome.found) found.insert(f.entry);
    if (!compiler.terms.empty() && !found.empty())
      met = CountHits(db, repository, compiler.terms, includeShortcuts, limits, &found, found.size());
  }
  if (limits.progress) limits.progress(50);
  // Each found entry's hits, its texts in the order of their rows: at most
  // kMaxHitsPerEntry an entry, and no text counted once kMaxHits are.
  // Both are in the order of the entries: one walk.
  auto next = met ? met->begin() : std::vector<Met>::iterator();
  for (Found& found : outcome.found) {
    if (!met) break;
    while (next != met->end() && next->entry < found.entry) ++next;
    if (next == met->end() || next->entry != found.entry) continue;
    for (const TextHits& text : next->texts) {
      if (text.hits == 0) continue;
      if (found.hitCount >= static_cast<int32_t>(kMaxHitsPerEntry) || outcome.hits >= kMaxHits) {
        outcome.truncated = outcome.truncated || outcome.hits >= kMaxHits;
        continue;
      }
      const int64_t before = found.hitCount;
      found.hitCount = static_cast<int32_t>(std::min<int64_t>(before + text.hits, kMaxHitsPerEntry));
      outcome.hits += static_cast<size_t>(found.hitCount - before);
    }
  }
  marking->terms = std::move(compiler.terms);
  outcome.marking = std::move(marking);
  return outcome;
}

}  // namespace

void MarkHits(sqlite3* db, const Outcome& outcome, Found& found) {
  if (found.marked) return;
  std::vector<Hit> hits;
  if (outcome.marking && found.hitCount > 0) {
    Statement text(db, "SELECT r.id, ifnull(p.position, 0), r.field, r.body FROM search_rows r LEFT JOIN pages p ON "
                       "p.id = r.page WHERE r.entry = ? ORDER BY r.id");
    text.Bind(1, found.entry);
    while (hits.size() < static_cast<size_t>(found.hitCount) && text.Step())
      MarkText(outcome.marking->terms, text.Int(0), static_cast<int32_t>(text.Int(1)), text.Int(2), text.Text(3), hits);
    if (hits.size() > static_cast<size_t>(found.hitCount)) hits.resize(static_cast<size_t>(found.hitCount));
    // In the order of its pages.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.page != b.page ? a.page < b.page : a.row < b.row; });
  }
  found.hits = std::move(hits);
  found.marked = true;
}

size_t EditDistance(const std::string& a, const std::string& b, size_t most) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t least = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
      least = std::min(least, row[j]);
    }
    if (least > most) return most + 1;
  }
  return row[b.size()];
}

std::pair<size_t, size_t> LineAround(const std::string& text, size_t offset, size_t length, size_t most) {
  offset = std::min(offset, text.size());
  size_t start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  start = start == std::string::npos || offset == 0 ? 0 : start + 1;
  if (offset > start && offset - start > most) start = offset - most;
  size_t end = text.find('\n', std::min(offset + length, text.size()));
  if (end == std::string::npos) end = text.size();
  if (end - std::min(offset + length, end) > most) end = offset + length + most;
  // Whole characters only.
  while (start > 0 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  if (end > start && text[end - 1] == '\r') --end;
  return {start, end};
}

int32_t Utf16Units(std::string_view utf8) {
  int32_t units = 0;
  for (char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

size_t ByteOffset(std::string_view utf8, int32_t units) {
  size_t i = 0;
  int32_t seen = 0;
  while (i < utf8.size() && seen < units) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    seen += c >= 0xF0 ? 2 : 1;
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace localengine::search
