// The parser of the repository's query language (the grammar is in the
// engine's README, "Query language").  A query text becomes a ParsedQuery:
// names stay names and literals stay values; nothing of the text is ever
// written into SQL (query_compiler.h maps the names through fixed tables
// and binds the values).
//
// Bounds: a text of at most kMaxQueryBytes, conditions nested at most
// kMaxDepth deep, at most kMaxTerms conditions and operands in all, at most
// kMaxColumns selected columns.  Past them, and on any text the grammar
// does not take, Parse throws QueryError with the byte offset where the
// text goes wrong.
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

namespace localengine::query {

inline constexpr size_t kMaxQueryBytes = 65536;
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxTerms = 1000;
inline constexpr size_t kMaxColumns = 256;

// A query the parser or the compiler refuses: where (a byte offset of the
// text) and why.
class QueryError : public std::runtime_error {
 public:
  QueryError(size_t position, const std::string& why)
      : std::runtime_error("at " + std::to_string(position + 1) + ": " + why), position(position) {}
  size_t position;
};

// A column as the query names it: a system column or template field by
// its bare name, or a template field by its bracketed name ("[Due date]").
struct ColumnRef {
  std::string name;
  bool bracketed = false;  // always a field, never a system column
  size_t position = 0;
};

struct Literal {
  enum class Kind { kNull, kInteger, kReal, kText, kBool, kDate };
  Kind kind = Kind::kNull;
  int64_t integer = 0;  // kInteger, kBool (0/1), kDate (seconds since 1970, UTC)
  double real = 0;
  std::string text;     // kText (UTF-8), kReal (as written)
};

struct Operand {
  bool isColumn = false;
  ColumnRef column;
  Literal literal;
  size_t position = 0;
};

struct Condition {
  enum class Kind { kAnd, kOr, kNot, kCompare, kLike, kIsNull, kIn, kBetween };
  Kind kind = Kind::kCompare;
  bool negated = false;      // NOT LIKE, IS NOT NULL, NOT IN, NOT BETWEEN
  std::string comparison;    // kCompare: "=", "<>", "<", "<=", ">", ">="
  std::vector<std::unique_ptr<Condition>> parts;  // kAnd, kOr, kNot
  std::vector<Operand> operands;                  // the predicates' operands in order
  size_t position = 0;
};

struct SelectItem {
  ColumnRef column;
  bool asClob = false;  // CLOB(column): the value as a text large object
  std::string alias;    // AS name; empty: the column's name
};

struct OrderItem {
  ColumnRef column;
  bool descending = false;
};

struct ParsedQuery {
  bool allColumns = false;  // SELECT *
  std::vector<SelectItem> select;
  enum class Source { kEntries, kDocuments, kFolders, kTable };
  Source source = Source::kEntries;
  std::string table;  // kTable: the registered external table's name
  size_t tablePosition = 0;
  std::unique_ptr<Condition> where;
  std::vector<OrderItem> order;
  std::optional<int64_t> limit;
};

ParsedQuery Parse(std::string_view text);

}  // namespace localengine::query
