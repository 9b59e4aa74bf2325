/*
 * Compiles a parsed query into one SQLite SELECT over the entries table, with the values to bind
 * and a description of each output column. SQL text and bindings grow together: parameters are
 * positional, so whatever appends a "?" must append its binding before the next "?" is written.
 * Column names go through Resolve, which yields a system column or a template field; AddOutput
 * writes it for the select list and Comparable for conditions and sorting. Literals reach SQL only
 * as bindings. Field expressions call hv_text and hv_date, so RegisterFunctions must have run on
 * the connection that executes the result.
 */
#include "query_compiler.h"

#include <cctype>
#include <optional>

#include "../reply_trees.h"
#include "localengine/templates.h"
#include "wire/date_text.h"
#include "wire/text_codec.h"

namespace localengine::query {

namespace {

// How a value compares in SQL.
enum class Kind { kInteger, kReal, kText, kNone };

// The SQL fragments name the entries row by its alias e, so they work only inside the statement
// Run builds.
struct SystemColumn {
  const char* name;
  const char* sql;  // null: it can only be selected
  int32_t type;
  OutputColumn::Source source;
};

// The system columns of an entry, their SQL and result types.
constexpr SystemColumn kSystemColumns[] = {
    {"ID", "e.id", types::kInt, OutputColumn::Source::kSql},
    {"PARENTID", "e.parent", types::kInt, OutputColumn::Source::kSql},
    {"NAME", "e.name", types::kString, OutputColumn::Source::kSql},
    {"PATH", nullptr, types::kPath, OutputColumn::Source::kPath},
    {"TYPE", "e.type", types::kInt, OutputColumn::Source::kSql},
    {"CREATED", "e.created", types::kDate, OutputColumn::Source::kSql},
    {"MODIFIED", "e.modified", types::kDate, OutputColumn::Source::kSql},
    {"COMMENT", "e.comment", types::kString, OutputColumn::Source::kSql},
    {"COLOR", "e.color", types::kInt, OutputColumn::Source::kSql},
    {"GUID", "e.guid", types::kString, OutputColumn::Source::kSql},
    {"INDEXED", "e.indexed", types::kBool, OutputColumn::Source::kSql},
    {"TEMPLATE",
     "(SELECT t.name FROM entry_templates et JOIN templates t ON t.id = et.template WHERE et.entry = e.id)",
     types::kString, OutputColumn::Source::kSql},
    {"SIZE", "(SELECT c.length FROM contents c WHERE c.id = e.content)", types::kInt8, OutputColumn::Source::kSql},
    {"MIMETYPE", "(SELECT f.mimetype FROM electronic_files f WHERE f.entry = e.id)", types::kString,
     OutputColumn::Source::kSql},
    {"EXTENSION", "(SELECT f.extension FROM electronic_files f WHERE f.entry = e.id)", types::kString,
     OutputColumn::Source::kSql},
    {"CONTENT", nullptr, types::kFileBlob, OutputColumn::Source::kFile},
};
// SELECT *: every system column but the content.
constexpr size_t kStarColumns = std::size(kSystemColumns) - 1;

// The first value of a template field (its id the next parameter).
constexpr const char* kFieldValue =
    "(SELECT v.value FROM entry_field_values v WHERE v.entry = e.id AND v.field = ? ORDER BY v.position LIMIT 1)";

// Compares without regard to case. The casts matter: toupper is undefined for a negative char,
// which a byte of UTF-8 text can be.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Dates and booleans compare as integers, so BindLiteral has to look at the type as well as the
// kind to tell them from plain numbers. Types that fall to kNone can be selected but not compared.
Kind KindOfType(int32_t type) {
  switch (type) {
    case types::kInt: case types::kInt8: case types::kBool: case types::kDate: return Kind::kInteger;
    case types::kDecimal: return Kind::kReal;
    case types::kString: return Kind::kText;
    default: return Kind::kNone;
  }
}

// A column resolved: what it selects and how it compares.
struct Resolved {
  // After Resolve exactly one of system and field is set; the code below reads field without a
  // check whenever system is null.
  const SystemColumn* system = nullptr;
  std::optional<FieldDefinition> field;
  int32_t type = types::kString;
};

// Borrows the connection for looking up fields and external tables; it does not run the SQL it
// builds.
class Compiler {
 public:
  Compiler(sqlite3* db, int64_t repository) : db_(db), repository_(repository) {}

  CompiledQuery Run(const ParsedQuery& q, int64_t rowLimit) {
    CompiledQuery out;
    std::string& sql = out.sql;
    sql = "SELECT ";
    if (q.allColumns) {
      // The star leaves out the last row of kSystemColumns, so CONTENT must stay last there.
      // Position 0 is never reported, since only CLOB items can throw in AddOutput.
      for (size_t i = 0; i < kStarColumns; ++i) {
        Resolved r{&kSystemColumns[i], std::nullopt, kSystemColumns[i].type};
        AddOutput(out, r, kSystemColumns[i].name, false, 0);
      }
    } else {
      for (const SelectItem& item : q.select) {
        Resolved r = Resolve(item.column);
        AddOutput(out, r, item.alias.empty() ? item.column.name : item.alias, item.asClob, item.column.position);
      }
    }
    // What lies in the recycle bin is out of the tree the query reads, and
    // so is what the caller may not browse.
    sql += "e.id FROM entries e WHERE e.repository = ? AND e.parent IS NOT NULL"
           " AND e.id NOT IN (SELECT entry FROM recycled_entries) AND hv_may_browse(e.id)";
    // The repository's parameter comes after the select list's.
    Bind(out, repository_);
    // The kTable case needs no break, because RefuseTable always throws.
    switch (q.source) {
      case ParsedQuery::Source::kEntries: break;
      case ParsedQuery::Source::kDocuments: sql += " AND e.type = -2"; break;
      case ParsedQuery::Source::kFolders: sql += " AND e.type IN (0, 1)"; break;
      case ParsedQuery::Source::kTable: RefuseTable(q.table, q.tablePosition);
    }
    if (q.where) {
      // The parentheses keep an OR in the condition from bypassing the tests before it: without
      // them, "repository AND browse AND a OR b" would return every row where b holds, even from
      // other repositories.
      sql += " AND (";
      Condition(out, *q.where);
      sql += ")";
    }
    // Each sort item ends in a comma and e.id closes the list, so the clause is valid with no
    // items at all, and rows that tie on the items still come in a fixed order.
    sql += " ORDER BY ";
    for (const OrderItem& item : q.order) {
      Resolved r = Resolve(item.column);
      Comparable(out, r, item.column.position);
      sql += item.descending ? " DESC, " : " ASC, ";
    }
    sql += "e.id LIMIT ?";
    int64_t limit = rowLimit;
    // The query can lower the caller's limit but not raise it: with a rowLimit of 1000, LIMIT 50
    // gives 50 and LIMIT 5000 gives 1000.
    if (q.limit && *q.limit < limit) limit = *q.limit;
    Bind(out, limit);
    return out;
  }

 private:
  // The place in out.bindings is the parameter's number, so calls must follow the order of the "?"
  // marks in the SQL.
  void Bind(CompiledQuery& out, int64_t v) {
    Binding b;
    b.kind = Binding::Kind::kInteger;
    b.integer = v;
    out.bindings.push_back(std::move(b));
  }
  void BindText(CompiledQuery& out, const std::string& text) {
    Binding b;
    b.kind = Binding::Kind::kText;
    b.text = text;
    out.bindings.push_back(std::move(b));
  }
  void BindReal(CompiledQuery& out, double v) {
    Binding b;
    b.kind = Binding::Kind::kReal;
    b.real = v;
    out.bindings.push_back(std::move(b));
  }

  // Ends in a QueryError either way; the lookup only picks the message. If the statement cannot be
  // prepared, the name counts as not registered.
  void RefuseTable(const std::string& name, size_t position) {
    sqlite3_stmt* s = nullptr;
    std::string server;
    bool registered = false;
    if (sqlite3_prepare_v2(db_, "SELECT server FROM query_external_tables WHERE repository = ? AND name = ?", -1, &s,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, repository_);
      sqlite3_bind_text(s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) {
        registered = true;
        const unsigned char* text = sqlite3_column_text(s, 0);
        // Copied here because the column's text does not outlive the statement, which is finalized
        // before either throw. Finalizing a null statement does nothing.
        server = text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(s);
    if (registered)
      throw QueryError(position, "the external table '" + name + "' is registered, but its database server '" + server +
                                     "' cannot be reached from this engine");
    throw QueryError(position, "no table named '" + name + "': use ENTRIES, DOCUMENTS, FOLDERS or a registered external table");
  }

  // System columns win over template fields of the same name; brackets skip them, so NAME is the
  // entry's name and [NAME] a template field called NAME. A name that is neither throws at its
  // position in the query.
  Resolved Resolve(const ColumnRef& c) {
    Resolved r;
    if (!c.bracketed) {
      for (const SystemColumn& s : kSystemColumns) {
        if (SameWord(c.name, s.name)) {
          r.system = &s;
          r.type = s.type;
          return r;
        }
      }
    }
    auto it = fields_.find(c.name);
    // Looked up once for each spelling, so a field used in the select list, the condition and the
    // order costs one database lookup.
    if (it == fields_.end()) it = fields_.emplace(c.name, FindFieldByName(db_, repository_, c.name)).first;
    if (!it->second) throw QueryError(c.position, "no system column or template field named '" + c.name + "'");
    r.field = it->second;
    // Sets both the result type and, through KindOfType, how the field compares. A letter not
    // listed becomes a field blob, which Comparable refuses.
    switch (r.field->type) {
      case 'S': case 'L': r.type = types::kString; break;
      case 'N': r.type = types::kDecimal; break;
      case 'I': r.type = types::kInt8; break;
      case 'H': r.type = types::kInt; break;
      case 'D': case 'A': case 'T': r.type = types::kDate; break;
      default: r.type = types::kFieldBlob; break;
    }
    return r;
  }

  // The SQL of a field's value as it compares (and, but for decimals, as
  // it is selected).
  void FieldSql(CompiledQuery& out, const FieldDefinition& f, bool forSelect) {
    // Opens a wrapper by type, puts the value's subquery in it and closes it, so both switches
    // must treat a letter alike. An 'N' field with id 7 compares as CAST((SELECT ...) AS REAL)
    // with 7 bound. An entry without a value gives NULL, which passes through the casts and both
    // functions as NULL.
    std::string& sql = out.sql;
    switch (f.type) {
      case 'S': case 'L': sql += "hv_text("; break;
      // A selected decimal keeps its stored form; only the comparison turns it into a
      // floating-point number, which could lose digits.
      case 'N': sql += forSelect ? "(" : "CAST("; break;
      case 'I': case 'H': sql += "CAST("; break;
      case 'D': case 'A': case 'T': sql += "hv_date("; break;
      default: sql += "("; break;
    }
    sql += kFieldValue;
    Bind(out, f.id);
    switch (f.type) {
      case 'N': sql += forSelect ? ")" : " AS REAL)"; break;
      case 'I': case 'H': sql += " AS INTEGER)"; break;
      default: sql += ")"; break;
    }
  }

  // Writes exactly one SQL expression and one OutputColumn for each item, even when the value does
  // not come from the SQL, so that the index in out.columns is also the index in the result row.
  // The trailing comma is completed by the e.id that Run appends, an extra last column that
  // out.columns does not list.
  void AddOutput(CompiledQuery& out, const Resolved& r, const std::string& name, bool asClob, size_t position) {
    OutputColumn column;
    column.name = name;
    column.type = r.type;
    if (asClob) {
      if (KindOfType(r.type) != Kind::kText) throw QueryError(position, "CLOB takes a text column, not '" + name + "'");
      column.type = types::kClob;
      column.source = OutputColumn::Source::kClob;
      if (r.field) {
        column.field = r.field->id;
      } else {
        // Being text is not enough for a system column: GUID or TEMPLATE passes the kind test
        // above but is refused here.
        if (!SameWord(r.system->name, "NAME") && !SameWord(r.system->name, "COMMENT"))
          throw QueryError(position, std::string("CLOB takes NAME, COMMENT or a text field, not ") + r.system->name);
        column.systemText = SameWord(r.system->name, "NAME") ? "name" : "comment";
      }
      // Only holds the column's place; the field id or systemText says which text is meant.
      out.sql += "NULL, ";
    } else if (r.system) {
      column.source = r.system->source;
      // Of the columns without SQL, the file one selects e.content and PATH a NULL placeholder.
      out.sql += r.system->sql ? r.system->sql : (column.source == OutputColumn::Source::kFile ? "e.content" : "NULL");
      out.sql += ", ";
    } else if (r.type == types::kFieldBlob) {
      column.source = OutputColumn::Source::kFieldBinary;
      column.field = r.field->id;
      // The value goes out as stored, with no hv_ function or cast around it.
      out.sql += kFieldValue;
      Bind(out, r.field->id);
      out.sql += ", ";
    } else {
      FieldSql(out, *r.field, true);
      out.sql += ", ";
    }
    out.columns.push_back(std::move(column));
  }

  // Writes the column's comparable SQL; its kind.
  Kind Comparable(CompiledQuery& out, const Resolved& r, size_t position) {
    // Refuses before anything is written. The returned kind tells the caller which literals may
    // meet the column.
    Kind kind = KindOfType(r.type);
    if (kind == Kind::kNone || (r.system && r.system->sql == nullptr))
      throw QueryError(position, "this column can only be selected, not compared or sorted");
    if (r.system)
      out.sql += r.system->sql;
    else
      FieldSql(out, *r.field, false);
    return kind;
  }

  // A literal bound as a value of `kind` (and `type`) of the column it
  // meets; kNone: as it stands.
  void BindLiteral(CompiledQuery& out, const Literal& l, Kind kind, int32_t type, size_t position) {
    using K = Literal::Kind;
    // In SQL a comparison with NULL is never true, so the query would silently find nothing; an
    // error is clearer.
    if (l.kind == K::kNull) throw QueryError(position, "NULL is compared with IS NULL or IS NOT NULL");
    // Every path below binds exactly one value or throws, which keeps marks and bindings in step.
    out.sql += "?";
    // Only two literals compared with each other get here; with no column to set a type, booleans
    // and dates are bound as their integers.
    if (kind == Kind::kNone) {
      switch (l.kind) {
        case K::kText: BindText(out, l.text); return;
        case K::kReal: BindReal(out, l.real); return;
        default: Bind(out, l.integer); return;
      }
    }
    if (kind == Kind::kText) {
      if (l.kind != K::kText) throw QueryError(position, "expected a text in quotes for this column");
      BindText(out, l.text);
      return;
    }
    // Must come before the number test: the date's kind is kInteger, so a plain number would
    // otherwise be accepted for a date column.
    if (type == types::kDate) {
      if (l.kind != K::kDate) throw QueryError(position, "expected a date (DATE 'YYYY-MM-DD') for this column");
      Bind(out, l.integer);
      return;
    }
    if (type == types::kBool) {
      // INDEXED = 1 is taken as TRUE, while INDEXED = 2 is refused.
      if (l.kind != K::kBool && !(l.kind == K::kInteger && (l.integer == 0 || l.integer == 1)))
        throw QueryError(position, "expected TRUE or FALSE for this column");
      Bind(out, l.integer);
      return;
    }
    // Integers and reals are both accepted whichever kind the column has, as SQLite compares them
    // by value: SIZE > 1.5 is valid. TRUE or a date against a number column falls to the error.
    if (l.kind == K::kInteger) {
      Bind(out, l.integer);
    } else if (l.kind == K::kReal) {
      BindReal(out, l.real);
    } else {
      throw QueryError(position, "expected a number for this column");
    }
  }

  // An operand: a column (its kind) or a literal of the kind of the other
  // side.
  Kind Side(CompiledQuery& out, const Operand& o, Kind other, int32_t otherType) {
    // Writes a bound of BETWEEN. A literal takes the kind and type of the column being tested, so
    // it gets the same checks as in a plain comparison.
    if (o.isColumn) {
      Resolved r = Resolve(o.column);
      return Comparable(out, r, o.position);
    }
    BindLiteral(out, o.literal, other, otherType, o.position);
    return other;
  }

  // The column a predicate starts with.
  Resolved LeftColumn(const Operand& o, const char* what) {
    if (!o.isColumn) throw QueryError(o.position, std::string("expected a column before ") + what);
    return Resolve(o.column);
  }

  // Appends the condition to out by walking its tree, calling itself for the parts of AND, OR and
  // NOT. Operands are written strictly left to right, as the positional bindings require.
  void Condition(CompiledQuery& out, const query::Condition& c) {
    using CK = query::Condition::Kind;
    std::string& sql = out.sql;
    switch (c.kind) {
      case CK::kAnd:
      case CK::kOr:
        for (size_t i = 0; i < c.parts.size(); ++i) {
          if (i > 0) sql += c.kind == CK::kAnd ? " AND " : " OR ";
          // Parentheses around each part preserve the tree's grouping whatever SQL's precedence:
          // an AND of (a OR b) and c becomes ((a) OR (b)) AND (c).
          sql += "(";
          Condition(out, *c.parts[i]);
          sql += ")";
        }
        return;
      case CK::kNot:
        sql += "NOT (";
        Condition(out, *c.parts[0]);
        sql += ")";
        return;
      case CK::kCompare: {
        static const char* const kOps[] = {"=", "<>", "<", "<=", ">", ">="};
        const char* op = nullptr;
        // The operator appended is the table's own string, not the query's text, so nothing
        // outside these six can enter the SQL.
        for (const char* k : kOps)
          if (c.comparison == k) op = k;
        if (op == nullptr) throw QueryError(c.position, "unknown comparison");
        const Operand& a = c.operands[0];
        const Operand& b = c.operands[1];
        if (a.isColumn) {
          Resolved r = Resolve(a.column);
          Kind left = Comparable(out, r, a.position);
          sql += " ";
          sql += op;
          sql += " ";
          int32_t rightType = r.type;
          if (b.isColumn) {
            Resolved rb = Resolve(b.column);
            rightType = rb.type;
            Kind right = Comparable(out, rb, b.position);
            // Only text against non-text is refused; integer, real, date and boolean columns may
            // be compared with each other.
            if ((left == Kind::kText) != (right == Kind::kText))
              throw QueryError(b.position, "a text column is compared only with text");
          } else {
            BindLiteral(out, b.literal, left, rightType, b.position);
          }
          return;
        }
        if (b.isColumn) {
          Resolved rb = Resolve(b.column);
          // The literal's placeholder goes first: write it after learning
          // the column's kind.
          CompiledQuery column;
          // Compiled aside because the literal stands first in the SQL but its checks need the
          // column's kind. For 5 < [Amount], a decimal field with id 7, the scratch query holds
          // the binding 7; the literal then puts 5 into out, the column's SQL follows, and 7 is
          // appended after it, giving 5, 7 in the order of the marks.
          Kind right = Comparable(column, rb, b.position);
          BindLiteral(out, a.literal, right, rb.type, a.position);
          sql += " ";
          sql += op;
          sql += " ";
          sql += column.sql;
          for (Binding& binding : column.bindings) out.bindings.push_back(std::move(binding));
          return;
        }
        // With no column on either side, the literals are not checked against each other's type.
        BindLiteral(out, a.literal, Kind::kNone, 0, a.position);
        sql += " ";
        sql += op;
        sql += " ";
        BindLiteral(out, b.literal, Kind::kNone, 0, b.position);
        return;
      }
      case CK::kLike: {
        Resolved r = LeftColumn(c.operands[0], "LIKE");
        if (Comparable(out, r, c.operands[0].position) != Kind::kText)
          throw QueryError(c.operands[0].position, "LIKE compares a text column");
        sql += c.negated ? " NOT LIKE " : " LIKE ";
        const Operand& pattern = c.operands[1];
        if (pattern.isColumn || pattern.literal.kind != Literal::Kind::kText)
          throw QueryError(pattern.position, "expected a text pattern in quotes after LIKE");
        BindLiteral(out, pattern.literal, Kind::kText, types::kString, pattern.position);
        // SQLite's LIKE has no escape character by default. This one lets a backslash make a
        // wildcard literal: the pattern '50\%' matches the text 50% alone. The C++ escape leaves a
        // single backslash in the SQL.
        sql += " ESCAPE '\\'";
        return;
      }
      case CK::kIsNull: {
        const Operand& o = c.operands[0];
        Resolved r = LeftColumn(o, "IS NULL");
        // The kind is not needed, but the call still refuses columns that can only be selected.
        // For a template field, IS NULL holds when the entry has no value for it, and also when
        // hv_date cannot read the stored date.
        Comparable(out, r, o.position);
        sql += c.negated ? " IS NOT NULL" : " IS NULL";
        return;
      }
      case CK::kIn: {
        Resolved r = LeftColumn(c.operands[0], "IN");
        Kind kind = Comparable(out, r, c.operands[0].position);
        sql += c.negated ? " NOT IN (" : " IN (";
        // Operand 0 is the column, so the values start at 1: ID IN (3, 4) becomes e.id IN (?, ?)
        // with 3 and 4 bound. A NULL in the list throws in BindLiteral.
        for (size_t i = 1; i < c.operands.size(); ++i) {
          if (i > 1) sql += ", ";
          BindLiteral(out, c.operands[i].literal, kind, r.type, c.operands[i].position);
        }
        sql += ")";
        return;
      }
      case CK::kBetween: {
        Resolved r = LeftColumn(c.operands[0], "BETWEEN");
        Kind kind = Comparable(out, r, c.operands[0].position);
        sql += c.negated ? " NOT BETWEEN " : " BETWEEN ";
        // The lower bound must be written before the upper one, since their bindings are told
        // apart only by order.
        Side(out, c.operands[1], kind, r.type);
        sql += " AND ";
        Side(out, c.operands[2], kind, r.type);
        return;
      }
    }
  }

  sqlite3* db_;
  int64_t repository_;
  std::map<std::string, std::optional<FieldDefinition>> fields_;
};

// FILETIME counts 100-nanosecond ticks from 1601; the constant is the ticks from then to 1970.
// Earlier times come out negative: 1899-12-30 13:45:00 gives -2209112100.
int64_t UnixSecondsOf(const FILETIME& ft) {
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000000LL;
}

// Backs hv_text: SQL NULL stays NULL, other values go through FieldText. SQLite has to copy the
// result (SQLITE_TRANSIENT), as the string is gone on return.
void TextFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const unsigned char* text = sqlite3_value_text(values[0]);
  if (text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  std::string plain = FieldText(reinterpret_cast<const char*>(text));
  sqlite3_result_text(context, plain.data(), static_cast<int>(plain.size()), SQLITE_TRANSIENT);
}

// Seconds since 1970 of a wire date ("Tue, 01 Feb 2000"), time
// ("13:45:00", on 1899-12-30, the day of a time-only value) or date and
// time ("Tue, 01 Feb 2000 13:45:00 GMT").
void DateFunction(sqlite3_context* context, int, sqlite3_value** values) {
  const unsigned char* raw = sqlite3_value_text(values[0]);
  if (raw == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  std::wstring text = Wide(reinterpret_cast<const char*>(raw));
  // The length tells the three forms apart: a date alone has 16 characters and gets midnight, a
  // time alone has 8. "Tue, 01 Feb 2000" thus becomes 949363200. Putting each time on the same day
  // makes times sort and compare among themselves.
  if (text.size() == 16) text += L" 00:00:00 GMT";
  const bool timeOnly = text.size() == 8;
  if (timeOnly) text = L"Sat, 30 Dec 1899 " + text + L" GMT";
  FILETIME ft = repoclient::ParseDateTimeText(repoclient::kDateRfc1123, text.c_str());
  // Text that does not parse gives NULL rather than an error, so one bad stored value does not
  // fail the whole query; the entry just matches no comparison on that field.
  if (repoclient::IsNullFileTime(ft)) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int64(context, UnixSecondsOf(ft));
}

}  // namespace

// Throws QueryError, with the position in the query text, for a name, type or table it cannot
// accept. The result holds its own copies of the bound texts.
CompiledQuery Compile(const ParsedQuery& query, sqlite3* db, int64_t repository, int64_t rowLimit) {
  return Compiler(db, repository).Run(query, rowLimit);
}

std::string FieldText(const std::string& wire) {
  std::wstring plain;
  std::wstring wide = Wide(wire);
  // Text whose escapes cannot be undone is returned as it stands.
  if (!repoclient::UnescapeBackslashHex(wide, plain)) return wire;
  return Utf8(plain);
}

// Functions belong to a single connection, so each one that runs compiled queries needs this call.
// Marking them deterministic is right because their results depend on the argument alone, and it
// lets SQLite avoid repeated calls.
void RegisterFunctions(sqlite3* db) {
  sqlite3_create_function_v2(db, "hv_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, TextFunction, nullptr,
                             nullptr, nullptr);
  sqlite3_create_function_v2(db, "hv_date", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, DateFunction, nullptr,
                             nullptr, nullptr);
}

}  // namespace localengine::query
