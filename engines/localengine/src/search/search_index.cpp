#include "search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <variant>

#include "../query/query_compiler.h"
#include "../reply_trees.h"
#include "../sqlite_statement.h"
#include "hvutf16.h"
#include "localengine/store.h"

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
    } else {
      std::string phrase;
      for (const std::string& w : node.words) {
        if (!phrase.empty()) phrase += ' ';
        phrase += w;
        term.sequence.push_back({w});
      }
      expression = FtsString(phrase) + (node.prefix ? "*" : "");
    }
    if (positive) terms.push_back(std::move(term));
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

// Marks the hits of `terms` in one text of the entry.
void MarkText(const std::vector<Term>& terms, int64_t row, int32_t page, int64_t field, const std::string& body,
              std::vector<Hit>& hits) {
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
  // Walk the text once: the UTF-16 offsets and the whitespace words.
  size_t at = 0;
  int32_t units = 0;
  int32_t spaceWords = -1;
  bool inWord = false;
  for (size_t i = 0; i < words.size() && hits.size() < kMaxHitsPerEntry; ++i) {
    if (!marked[i]) continue;
    for (; at < words[i].offset; ++at) {
      const unsigned char c = static_cast<unsigned char>(body[at]);
      const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
      if (!space && !inWord) ++spaceWords;
      inWord = !space;
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    Hit hit;
    hit.row = row;
    hit.page = page;
    hit.field = field;
    hit.offset = units;
    hit.length = Utf16Units(std::string_view(body).substr(words[i].offset, words[i].length));
    hit.word = page > 0 ? spaceWords + (inWord ? 0 : 1) : -1;
    hits.push_back(hit);
  }
}

Outcome Run(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy, bool includeShortcuts,
            const RunLimits& limits);

}  // namespace

void IndexPageText(sqlite3* db, const Store& store, int64_t entry, int64_t page,
                   const std::optional<ContentRecord>& text) {
  Statement(db, "DELETE FROM search_rows WHERE page = ?").Bind(1, page).Step();
  if (!text) return;
  std::ifstream in(store.ContentPath(text->id), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t skip = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                        static_cast<unsigned char>(bytes[1]) == 0xFE
                    ? 2
                    : 0;
  std::string body = Utf8(hv::FromUtf16Le(bytes.data() + skip, bytes.size() - skip));
  if (body.empty()) return;
  Statement s(db, "INSERT INTO search_rows(entry, page, field, body) VALUES(?, ?, 0, ?)");
  s.Bind(1, entry).Bind(2, page).Bind(3, body).Step();
}

Outcome RunSearch(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy,
                  bool includeShortcuts, const RunLimits& limits) {
  query::RegisterFunctions(db);
  Watch watch{&limits};
  sqlite3_progress_handler(db, 2000, Interrupt, &watch);
  struct Clear {
    sqlite3* db;
    ~Clear() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } clear{db};
  // One read transaction: the entries and their texts at one state.
  const bool own = sqlite3_get_autocommit(db) != 0;
  if (own) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  struct End {
    sqlite3* db;
    bool own;
    ~End() {
      if (own) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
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

Outcome Run(sqlite3* db, int64_t repository, const SearchNode& command, const Fuzzy& fuzzy, bool includeShortcuts,
            const RunLimits& limits) {
  Compiler compiler(db, repository, fuzzy);
  std::string sql = "SELECT id, type, name FROM entries WHERE repository = ? AND type IN (";
  sql += includeShortcuts ? "-2, -1, 0, 1" : "-2, 0, 1";
  sql += ") AND parent IS NOT NULL AND id IN (" + compiler.Sql(command, true) + ") ORDER BY id";
  Outcome outcome;
  {
    Statement s(db, sql);
    s.Bind(1, repository);
    int at = 2;
    for (const Value& v : compiler.binds) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) s.Bind(at, *i);
      else s.Bind(at, std::get<std::string>(v));
      ++at;
    }
    while (s.Step()) {
      const int64_t id = s.Int(0);
      if (limits.mayList && !limits.mayList(db, id)) continue;
      if (outcome.found.size() == kMaxResults) {
        outcome.truncated = true;
        break;
      }
      outcome.found.push_back(Found{id, static_cast<int>(s.Int(1)), s.Text(2), {}});
    }
  }
  if (limits.progress) limits.progress(10);
  Statement texts(db,
                  "SELECT r.id, ifnull(p.position, 0), r.field, r.body FROM search_rows r LEFT JOIN pages p ON "
                  "p.id = r.page WHERE r.entry = ? ORDER BY ifnull(p.position, 0), r.id");
  for (size_t i = 0; i < outcome.found.size(); ++i) {
    CheckGoOn(limits);
    Found& found = outcome.found[i];
    if (!compiler.terms.empty() && outcome.hits < kMaxHits) {
      texts.Reset();
      texts.Bind(1, found.entry);
      while (texts.Step() && found.hits.size() < kMaxHitsPerEntry) {
        MarkText(compiler.terms, texts.Int(0), static_cast<int32_t>(texts.Int(1)), texts.Int(2), texts.Text(3),
                 found.hits);
      }
      if (outcome.hits + found.hits.size() > kMaxHits) {
        found.hits.resize(kMaxHits - outcome.hits);
        outcome.truncated = true;
      }
      outcome.hits += found.hits.size();
    }
    if (limits.progress && (i & 63) == 0)
      limits.progress(10 + static_cast<int>(89 * (i + 1) / outcome.found.size()));
  }
  return outcome;
}

}  // namespace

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
