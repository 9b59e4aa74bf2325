// Turns a parsed query (query_parser.h) into one SQLite statement over the
// engine's tables, with every value of the query a bound parameter: the SQL
// text is put together only from the fixed pieces of this file (the system
// columns' table, the field value subquery, the operators of the grammar)
// and "?" placeholders; column and field names are looked up, never
// copied.  A name the tables do not know, a value of the wrong type for
// its column, or a column used where it cannot be (PATH, CONTENT and
// binary fields can only be selected) is a QueryError at the name's place.
//
// The statement's columns are the query's output columns in order and then
// the entry's id (for paths and large objects); the first parameter is the
// repository and the last the row limit.
//
// Thread safety: reentrant; Compile reads the field definitions through
// the caller's connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "query_parser.h"

namespace localengine::query {

// The server type codes of result columns.
namespace types {
inline constexpr int32_t kInt = 1, kInt8 = 2, kDecimal = 3, kBool = 4, kString = 5, kDate = 7, kPath = 10,
                         kClob = 11, kFileBlob = 12, kFieldBlob = 13;
}

struct OutputColumn {
  std::string name;
  int32_t type = types::kString;
  // How a row's value is made: from the statement's column (kSql), or
  // from the entry's id: its path, or a large object named by the entry
  // and `field` (a template field's id; 0 with `systemText` for NAME or
  // COMMENT).
  enum class Source { kSql, kPath, kClob, kFile, kFieldBinary };
  Source source = Source::kSql;
  int64_t field = 0;
  std::string systemText;  // "name" or "comment" for CLOB(NAME) and CLOB(COMMENT)
};

struct Binding {
  enum class Kind { kInteger, kReal, kText };
  Kind kind = Kind::kInteger;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

struct CompiledQuery {
  std::string sql;
  std::vector<Binding> bindings;
  std::vector<OutputColumn> columns;
};

// `rowLimit`: the most rows the statement may give.  A FROM name that is
// none of the engine's own sources is looked up among the repository's
// registered external tables (query_tables.h) and refused either way.
CompiledQuery Compile(const ParsedQuery& query, sqlite3* db, int64_t repository, int64_t rowLimit);

// Registers the SQL functions the statements use on `db`: hv_text (a
// field value's wire text, its backslash-hex escapes undone) and hv_date
// (a field value's wire date, time, or date and time, as seconds since
// 1970; null when it is none).
void RegisterFunctions(sqlite3* db);

// The plain text of a field value's wire text.
std::string FieldText(const std::string& wire);

}  // namespace localengine::query
