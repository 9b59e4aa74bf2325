// The query language's requests (the language: query/query_parser.h and the
// engine's README, "Query language"):
//
//   SEARCH /hv/+HV/query/execute        runs the D:searchrequest's HV:query;
//                                       HV:opinfo with the operation's id and
//                                       its code (negative when it failed)
//   GET /hv/+HV/op/<id>                 HV:opstatus: code, percent and, for a
//                                       failure, HV:errorstrings saying where
//                                       the query is wrong
//   POST /hv/+HV/cancelop/<id>          cancels it (its rows are dropped)
//   POST /hv/+HV/query/end/<id>         ends it (the id is forgotten)
//   GET /hv/+HV/query/header/<id>       HV:query-header: the columns
//   GET /hv/+HV/query/result/<id>?num=N the next N rows (at most 1000);
//                                       "X-HV-HVQLResultDone" 1 while rows
//                                       remain after them, 0 at the end
//   GET /hv/+HV/query/clob/<id>?clobid= a text large object, UTF-16LE with
//                                       its byte-order mark
//   GET /hv/+HV/query/blobinfo/<id>?blobid=, /blob/<id>?blobid=
//                                       a binary large object's description
//                                       and content
//   POST|DELETE /hv/+HV/query/externaldb registers or removes an external
//                                       table (administrators only)
//
// A query runs to its end inside its start request, whether or not the
// client asked to wait (HV:wait-until-finished), on the store's
// query-only connection, bounded by kQueryTime and kMaxRows; its rows are
// kept until the operation ends (or gives way to the session's newer
// ones, kOperationsPerSession), or until its session ends (they go with
// the next query that starts).  An operation belongs to the session that
// started it: another session's requests for its id are told it does not
// exist.  The operation polls and cancels share their paths with the
// volume operations; the ids of query operations ("q" and 32 hex digits)
// are answered here, every other id goes on to the volumes.
//
// Thread safety: the operation table has its own mutex; one operation is
// changed under it.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "../query/query_compiler.h"
#include "../query/query_parser.h"
#include "../query/query_reply.h"
#include "../reply_trees.h"
#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "query.h"
#include "hvutf16.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/base64.h"

namespace localengine {
namespace {

using repoclient::PropVal;

// "The query is not valid: [1]."
constexpr uint32_t kQueryInvalid = 0xC00423BB;
// "Operation cancelled."
constexpr uint32_t kCancelled = 0xC004177A;

constexpr int64_t kMaxRows = 100000;
constexpr size_t kMaxResultBytes = 64u << 20;
constexpr std::chrono::seconds kQueryTime{10};
constexpr size_t kOperationsPerSession = 16;
constexpr int64_t kMaxBatch = 1000;

constexpr ULONG kIdSearchRequest = 100816, kIdQuery = 100815, kIdExternalDb = 100855,
                kIdHveTableName = 100856, kIdExtServerName = 100861, kIdExtDbName = 100857, kIdExtSchema = 100858,
                kIdExtTable = 100859, kIdExtIsOracle = 100860;

// A large object of a result: what it reads when asked for.
struct Lob {
  query::OutputColumn::Source source;
  int64_t entry = 0;
  int64_t field = 0;
  std::string systemText;
};

struct Operation {
  std::string id;
  std::string token;  // the owning session's
  int64_t repository = 0;
  Trustee caller;  // the rows are those the caller may browse
  uint32_t code = 0;
  std::string detail;  // where the query is wrong
  std::vector<query::OutputColumn> columns;
  query::Rows rows;
  size_t next = 0;
  std::vector<Lob> lobs;
};

class Operations {
 public:
  // Adds `op`; the operations of sessions that no longer live (logged
  // out, timed out, terminated) go, as nobody can ask for them again.
  void Add(std::shared_ptr<Operation> op, SessionTable& sessions) {
    std::lock_guard lock(mutex_);
    std::erase_if(list_, [&](const std::shared_ptr<Operation>& o) { return !sessions.IsLive(o->token); });
    size_t mine = 0;
    for (const auto& o : list_) mine += o->token == op->token;
    if (mine >= kOperationsPerSession) {
      for (auto it = list_.begin(); it != list_.end(); ++it) {
        if ((*it)->token == op->token) {
          list_.erase(it);
          break;
        }
      }
    }
    list_.push_back(std::move(op));
  }
  // The session's operation of that id; null when there is none.
  std::shared_ptr<Operation> Find(const Session& session, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (const auto& o : list_)
      if (o->id == id && o->token == session.token) return o;
    return nullptr;
  }
  bool Remove(const Session& session, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if ((*it)->id == id && (*it)->token == session.token) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }
  std::mutex& mutex() { return mutex_; }
  size_t Kept() {
    std::lock_guard lock(mutex_);
    return list_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Operation>> list_;
};

// The SQL functions of the statements, registered once on the reading
// connection.
struct FunctionsRegistered {
  std::mutex mutex;
  sqlite3* db = nullptr;
};

bool IsQueryOperationId(const std::string& id) {
  if (id.size() != 33 || id[0] != 'q') return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (HexDigit(id[i]) < 0) return false;
  return true;
}

// ---- running a query ----

class Statement_ {
 public:
  Statement_(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      std::string text = sqlite3_errmsg(db);
      sqlite3_finalize(stmt_);
      throw StoreError("query: " + text);
    }
  }
  ~Statement_() { sqlite3_finalize(stmt_); }
  Statement_(const Statement_&) = delete;
  Statement_& operator=(const Statement_&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

int Progress(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

void Run(Engine& engine, Operation& op, const std::string& text) {
  query::ParsedQuery parsed = query::Parse(text);
  engine.store().WithReader([&](sqlite3* db) {
    {
      FunctionsRegistered& registered = engine.State<FunctionsRegistered>();
      std::lock_guard lock(registered.mutex);
      if (registered.db != db) {
        query::RegisterFunctions(db);
        registered.db = db;
      }
    }
    query::CompiledQuery compiled = query::Compile(parsed, db, op.repository, kMaxRows + 1);
    const BrowsingAs browsing(op.caller);
    Statement_ statement(db, compiled.sql);
    sqlite3_stmt* s = statement.get();
    for (size_t i = 0; i < compiled.bindings.size(); ++i) {
      const query::Binding& b = compiled.bindings[i];
      int at = static_cast<int>(i + 1);
      switch (b.kind) {
        case query::Binding::Kind::kInteger: sqlite3_bind_int64(s, at, b.integer); break;
        case query::Binding::Kind::kReal: sqlite3_bind_double(s, at, b.real); break;
        case query::Binding::Kind::kText:
          sqlite3_bind_text(s, at, b.text.data(), static_cast<int>(b.text.size()), SQLITE_TRANSIENT);
          break;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kQueryTime;
    sqlite3_progress_handler(db, 1000, Progress, &deadline);
    struct Clear {
      sqlite3* db;
      ~Clear() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } clear{db};
    const int idColumn = static_cast<int>(compiled.columns.size());
    op.rows = query::Rows(compiled.columns.size());
    size_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (static_cast<int64_t>(op.rows.Count()) == kMaxRows)
        throw query::QueryError(0, "the result has more than 100000 rows: narrow the condition or add a LIMIT");
      const int64_t entry = sqlite3_column_int64(s, idColumn);
      query::Cell* row = op.rows.Append();
      for (size_t c = 0; c < compiled.columns.size(); ++c) {
        const query::OutputColumn& column = compiled.columns[c];
        query::Cell& cell = row[c];
        const int at = static_cast<int>(c);
        switch (column.source) {
          case query::OutputColumn::Source::kSql: {
            if (sqlite3_column_type(s, at) == SQLITE_NULL) break;
            cell.null = false;
            if (column.type == query::types::kString || column.type == query::types::kDecimal) {
              const unsigned char* t = sqlite3_column_text(s, at);
              cell.text.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, at)));
            } else {
              cell.integer = sqlite3_column_int64(s, at);
            }
            break;
          }
          case query::OutputColumn::Source::kPath: {
            cell.null = false;
            cell.text = EntryPathOf(db, op.repository, entry);
            for (char& ch : cell.text)
              if (ch == '/') ch = '\\';
            break;
          }
          case query::OutputColumn::Source::kFile:
            if (sqlite3_column_type(s, at) == SQLITE_NULL) break;
            [[fallthrough]];
          case query::OutputColumn::Source::kClob:
          case query::OutputColumn::Source::kFieldBinary: {
            if (column.source == query::OutputColumn::Source::kFieldBinary && sqlite3_column_type(s, at) == SQLITE_NULL)
              break;
            cell.null = false;
            cell.text = std::to_string(op.lobs.size());
            op.lobs.push_back(Lob{column.source, entry, column.field, column.systemText});
            break;
          }
        }
        bytes += cell.text.size() + sizeof(query::Cell);
      }
      if (bytes > kMaxResultBytes)
        throw query::QueryError(0, "the result is larger than 64 MiB: select fewer or smaller columns");
    }
    if (rc == SQLITE_INTERRUPT)
      throw query::QueryError(0, "the query ran longer than 10 seconds: narrow the condition or add a LIMIT");
    if (rc != SQLITE_DONE) throw StoreError(std::string("query: ") + sqlite3_errmsg(db));
    op.columns = std::move(compiled.columns);
    return 0;
  });
}

// The detail text of an error as the client splits it: "|" separates
// pieces, so one inside the text is escaped.
std::string DetailText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

Reply Started(const Operation& op) {
  PropVal info = Element(L"HV:opinfo");
  info.AddChild(TextProperty(L"HV:opid", op.id));
  info.AddChild(Int32Property(L"HV:errorcode", static_cast<int32_t>(op.code)));
  return Reply::Xml(200, XmlDocument(info));
}

Reply NoContent() {
  Reply r;
  r.status = 204;
  return r;
}

// ---- handlers ----

Reply Execute(Call& call) {
  const PropVal* body = call.xml && call.xml->id == kIdSearchRequest ? call.xml.get() : nullptr;
  std::optional<std::string> text = TextOf(Child(body, kIdQuery));
  if (!text) return Reply::Error(400, codes::kInvalidOperation);
  auto op = std::make_shared<Operation>();
  op->id = "q" + HexText(RandomBytes(16));
  op->token = call.session->token;
  op->repository = call.session->repository;
  op->caller = CallerOf(call);
  try {
    Run(call.engine, *op, *text);
  } catch (const query::QueryError& e) {
    op->code = kQueryInvalid;
    op->detail = e.what();
  } catch (const StoreError&) {
    op->code = codes::kDatabaseError;
  }
  if (op->code != 0) {
    op->rows.Clear();
    op->lobs.clear();
  }
  call.engine.State<Operations>().Add(op, call.engine.sessions());
  return Started(*op);
}

// The session's query operation below `prefix`; null for an id that is not
// a query operation's.
std::shared_ptr<Operation> Below_(Call& call, std::string_view prefix, bool* queryId) {
  std::string id = Below(call.request, prefix);
  *queryId = IsQueryOperationId(id);
  if (!*queryId) return nullptr;
  return call.engine.State<Operations>().Find(*call.session, id);
}

std::optional<Reply> Poll(Call& call) {
  bool ours = false;
  std::shared_ptr<Operation> op = Below_(call, "/+HV/op/", &ours);
  if (!ours) return std::nullopt;
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  std::lock_guard lock(call.engine.State<Operations>().mutex());
  PropVal status = Element(L"HV:opstatus");
  status.AddChild(Int32Property(L"HV:errorcode", static_cast<int32_t>(op->code)));
  status.AddChild(Int32Property(L"HV:percent", op->code == 0 ? 100 : 0));
  if (op->code != 0) status.AddChild(TextProperty(L"HV:errorstrings", DetailText(op->detail)));
  return Reply::Xml(200, XmlDocument(status));
}

std::optional<Reply> CancelOperation(Call& call) {
  bool ours = false;
  std::shared_ptr<Operation> op = Below_(call, "/+HV/cancelop/", &ours);
  if (!ours) return std::nullopt;
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  std::lock_guard lock(call.engine.State<Operations>().mutex());
  if (op->code == 0) {
    op->code = kCancelled;
    op->rows.Clear();
    op->lobs.clear();
  }
  return NoContent();
}

Reply End(Call& call) {
  std::string id = Below(call.request, "/+HV/query/end/");
  if (!call.engine.State<Operations>().Remove(*call.session, id)) return Reply::Error(404, codes::kEntryNotFound);
  return NoContent();
}

// Runs `body` with the session's finished operation below `prefix`, under
// the table's mutex.
template <class Body>
Reply WithResult(Call& call, std::string_view prefix, Body&& body) {
  std::string id = Below(call.request, prefix);
  std::shared_ptr<Operation> op = call.engine.State<Operations>().Find(*call.session, id);
  if (!op) return Reply::Error(404, codes::kEntryNotFound);
  std::unique_lock lock(call.engine.State<Operations>().mutex());
  if (op->code != 0) return Reply::Error(400, op->code);
  return body(*op, lock);
}

Reply Header(Call& call) {
  return WithResult(call, "/+HV/query/header/", [&](Operation& op, std::unique_lock<std::mutex>&) {
    PropVal header = Element(L"HV:query-header");
    for (const query::OutputColumn& c : op.columns) {
      PropVal column = Element(L"HV:srhcol");
      column.AddProperty(TextProperty(L"HV:colname", c.name));
      column.AddProperty(Int32Property(L"HV:coltype", c.type));
      header.AddChild(std::move(column));
    }
    return Reply::Xml(200, XmlDocument(header));
  });
}

Reply Rows(Call& call) {
  std::optional<int64_t> num;
  if (std::optional<std::string> text = Query(call.request, "num")) num = Number(*text);
  if (!num || *num < 1) return Reply::Error(400, codes::kOutOfRange);
  return WithResult(call, "/+HV/query/result/", [&](Operation& op, std::unique_lock<std::mutex>&) {
    const size_t count = static_cast<size_t>(std::min(*num, kMaxBatch));
    Reply r = Reply::Xml(200, query::ResultBatchXml(op.columns, op.rows, op.next, count));
    op.next = std::min(op.rows.Count(), op.next + count);
    r.Set("X-HV-HVQLResultDone", op.next < op.rows.Count() ? "1" : "0");
    return r;
  });
}

// The large object named by the request's `parameter`; null when none.
const Lob* LobOf(Call& call, Operation& op, const char* parameter) {
  std::optional<std::string> text = Query(call.request, parameter);
  std::optional<int64_t> index = text ? Number(*text) : std::nullopt;
  if (!index || *index >= static_cast<int64_t>(op.lobs.size())) return nullptr;
  return &op.lobs[static_cast<size_t>(*index)];
}

std::optional<std::string> FieldValue(sqlite3* db, int64_t entry, int64_t field) {
  Statement s(db, "SELECT value FROM entry_field_values WHERE entry = ? AND field = ? ORDER BY position LIMIT 1");
  s.Bind(1, entry).Bind(2, field);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

Reply Clob(Call& call) {
  return WithResult(call, "/+HV/query/clob/", [&](Operation& op, std::unique_lock<std::mutex>& lock) {
    const Lob* lob = LobOf(call, op, "clobid");
    if (lob == nullptr || lob->source != query::OutputColumn::Source::kClob) return Reply::Error(404, codes::kEntryNotFound);
    Lob copy = *lob;
    const int64_t repository = op.repository;
    lock.unlock();
    std::string text = call.engine.store().WithReader([&](sqlite3* db) -> std::string {
      if (copy.field != 0) return query::FieldText(FieldValue(db, copy.entry, copy.field).value_or(""));
      Statement s(db, copy.systemText == "name" ? "SELECT name FROM entries WHERE id = ? AND repository = ?"
                                                : "SELECT comment FROM entries WHERE id = ? AND repository = ?");
      s.Bind(1, copy.entry).Bind(2, repository);
      return s.Step() ? s.Text(0) : std::string();
    });
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    if (!text.empty()) r.body = "\xFF\xFE" + hv::ToUtf16Le(Wide(text));
    return r;
  });
}

Reply BlobInfo(Call& call) {
  return WithResult(call, "/+HV/query/blobinfo/", [&](Operation& op, std::unique_lock<std::mutex>& lock) {
    const Lob* lob = LobOf(call, op, "blobid");
    if (lob == nullptr || lob->source == query::OutputColumn::Source::kClob) return Reply::Error(404, codes::kEntryNotFound);
    Lob copy = *lob;
    lock.unlock();
    std::string mime, extension;
    if (copy.source == query::OutputColumn::Source::kFile) {
      call.engine.store().WithReader([&](sqlite3* db) {
        Statement s(db, "SELECT mimetype, extension FROM electronic_files WHERE entry = ?");
        s.Bind(1, copy.entry);
        if (s.Step()) {
          mime = s.Text(0);
          extension = s.Text(1);
        }
        return 0;
      });
    } else {
      mime = "application/octet-stream";
    }
    PropVal info = Element(L"HV:query-blob-info");
    info.AddChild(TextProperty(L"HV:extension", extension));
    info.AddChild(TextProperty(L"HV:edocmime", mime));
    info.AddChild(TextProperty(L"HV:query-blob-type", copy.source == query::OutputColumn::Source::kFile ? "file" : "field"));
    return Reply::Xml(200, XmlDocument(info));
  });
}

Reply Blob(Call& call) {
  return WithResult(call, "/+HV/query/blob/", [&](Operation& op, std::unique_lock<std::mutex>& lock) {
    const Lob* lob = LobOf(call, op, "blobid");
    if (lob == nullptr || lob->source == query::OutputColumn::Source::kClob) return Reply::Error(404, codes::kEntryNotFound);
    Lob copy = *lob;
    const int64_t repository = op.repository;
    lock.unlock();
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    if (copy.source == query::OutputColumn::Source::kFile) {
      std::optional<int64_t> content = call.engine.store().WithReader([&](sqlite3* db) -> std::optional<int64_t> {
        Statement s(db, "SELECT content FROM entries WHERE id = ? AND repository = ?");
        s.Bind(1, copy.entry).Bind(2, repository);
        if (!s.Step() || s.IsNull(0)) return std::nullopt;
        return s.Int(0);
      });
      if (content) r.bodyFile = call.engine.store().ContentPath(static_cast<uint64_t>(*content));
      return r;
    }
    std::string wire = call.engine.store().WithReader(
        [&](sqlite3* db) { return FieldValue(db, copy.entry, copy.field).value_or(""); });
    uint8_t* bytes = nullptr;
    int length = repoclient::Base64DecodeNarrow(wire.c_str(), &bytes);
    if (length > 0) r.body.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    std::free(bytes);
    return r;
  });
}

// ---- external tables ----

Reply ExternalTable(Call& call) {
  const PropVal* body = call.xml && call.xml->id == kIdExternalDb ? call.xml.get() : nullptr;
  std::optional<std::string> name = TextOf(Child(body, kIdHveTableName));
  if (!name || name->empty() || name->size() > 128) return Reply::Error(400, codes::kOutOfRange);
  const bool remove = call.request.verb == "DELETE";
  std::string fields[4];
  const ULONG ids[4] = {kIdExtServerName, kIdExtDbName, kIdExtSchema, kIdExtTable};
  int64_t oracle = 0;
  if (!remove) {
    for (int i = 0; i < 4; ++i) {
      fields[i] = TextOf(Child(body, ids[i])).value_or("");
      if (fields[i].size() > 1024) return Reply::Error(400, codes::kOutOfRange);
    }
    oracle = IntegerOf(Child(body, kIdExtIsOracle)).value_or(0) != 0 ? 1 : 0;
  }
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    if (remove) {
      Statement s(db, "DELETE FROM query_external_tables WHERE repository = ? AND name = ?");
      s.Bind(1, call.session->repository).Bind(2, *name).Step();
      if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
      return NoContent();
    }
    Statement s(db,
                "INSERT OR REPLACE INTO query_external_tables(repository, name, server, dbname, schema, tbl, is_oracle) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.Bind(1, call.session->repository).Bind(2, *name).Bind(3, fields[0]).Bind(4, fields[1]).Bind(5, fields[2]);
    s.Bind(6, fields[3]).Bind(7, oracle).Step();
    return NoContent();
  });
}

}  // namespace

size_t KeptQueries(Engine& engine) { return engine.State<Operations>().Kept(); }

LOCALENGINE_HANDLERS(query) {
  router.Add("SEARCH", "/+HV/query/execute", Needs().NoEntryRights(), Execute);
  router.Intercept("GET", "/+HV/op/", Poll);
  router.Intercept("POST", "/+HV/cancelop/", CancelOperation);
  router.Add("POST", "/+HV/query/end/*", Needs().NoEntryRights(), End);
  router.Add("GET", "/+HV/query/header/*", Needs().NoEntryRights(), Header);
  router.Add("GET", "/+HV/query/result/*", Needs().NoEntryRights(), Rows);
  router.Add("GET", "/+HV/query/clob/*", Needs().NoEntryRights(), Clob);
  router.Add("GET", "/+HV/query/blobinfo/*", Needs().NoEntryRights(), BlobInfo);
  router.Add("GET", "/+HV/query/blob/*", Needs().NoEntryRights(), Blob);
  // Registering outside tables is the administrator's work.
  router.Add("POST", "/+HV/query/externaldb", Access::kAdministrator, ExternalTable);
  router.Add("DELETE", "/+HV/query/externaldb", Access::kAdministrator, ExternalTable);
}

}  // namespace localengine
