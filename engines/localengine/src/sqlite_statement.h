// The store's SQLite helpers, shared with the handlers that keep tables of
// their own: a prepared statement, a write transaction, and the cache of
// prepared statements the store keeps with its connection.  Failures are
// thrown as StoreError.
//
// Thread safety: none; used under the store's lock (Store::WithDatabase).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "localengine/store.h"

namespace localengine {

// The prepared statements of one connection, by their SQL text, that no
// Statement holds at the moment; at most kLimit of them (a full cache is
// emptied, so texts that are never run again cannot grow it).  The cache
// of the store whose lock this thread holds is Current(db) for that
// store's connection, null for any other connection.
class StatementCache {
 public:
  static constexpr size_t kLimit = 256;

  StatementCache() = default;
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  static StatementCache* Current(sqlite3* db) {
    return held_.db == db && db != nullptr ? held_.cache : nullptr;
  }

  // A kept statement of this text, taken out of the cache; null when none.
  sqlite3_stmt* Take(std::string_view sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle_.erase(it);
    return stmt;
  }
  // Resets `stmt` and keeps it (finalises it when one of its text is kept
  // already).
  void Give(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (idle_.size() >= kLimit) Clear();
    if (!idle_.emplace(sqlite3_sql(stmt), stmt).second) sqlite3_finalize(stmt);
  }
  void Clear() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }
  size_t size() const { return idle_.size(); }

  // Makes `cache` current for `db` on this thread (Store::Held); returns
  // what was current before.
  static std::pair<sqlite3*, StatementCache*> MakeCurrent(sqlite3* db, StatementCache* cache) {
    std::pair<sqlite3*, StatementCache*> before{held_.db, held_.cache};
    held_ = {db, cache};
    return before;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Held {
    sqlite3* db;
    StatementCache* cache;
  };
  static inline thread_local Held held_{nullptr, nullptr};

  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle_;
};

// One prepared statement: taken from the store's cache when the store's
// lock is held and handed back reset on scope exit; otherwise prepared
// here and finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : Statement(db, std::string_view(sql)) {}
  Statement(sqlite3* db, std::string_view sql) : db_(db), cache_(StatementCache::Current(db)) {
    if (cache_) stmt_ = cache_->Take(sql);
    if (stmt_ == nullptr &&
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      std::string text = std::string("prepare: ") + sqlite3_errmsg(db);
      sqlite3_finalize(stmt_);
      throw StoreError(text);
    }
  }
  Statement(sqlite3* db, const std::string& sql) : Statement(db, std::string_view(sql)) {}
  ~Statement() {
    // Handed back only to the cache it came from, while that cache is
    // still the current one (the store's lock still held).
    if (cache_ && StatementCache::Current(db_) == cache_)
      cache_->Give(stmt_);
    else
      sqlite3_finalize(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int i, const std::string& text) {
    Check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& BindBlob(int i, const std::string& bytes) {
    Check(sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Statement& BindNull(int i) {
    Check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // True while a row is there.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_FULL) throw StorageFull(std::string("step: ") + sqlite3_errmsg(db_));
    throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  std::string Text(int i) const { return std::string(TextView(i)); }
  // The text of column i in SQLite's own bytes: valid until the next Step
  // or Reset.
  std::string_view TextView(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string_view();
  }
  std::string Blob(int i) const {
    const void* b = sqlite3_column_blob(stmt_, i);
    return b ? std::string(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // Back to before the first step, bindings kept (the statement runs again).
  void Reset() { sqlite3_reset(stmt_); }
  // The statement itself, for what the helpers above do not cover.
  sqlite3_stmt* get() const { return stmt_; }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  StatementCache* cache_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction: rolled back unless committed.
// The change notices staged inside a transaction (handlers/change_notices.h)
// go out once it commits, and are dropped when it rolls back.
void PublishStagedNotices(sqlite3* db);
void DropStagedNotices(sqlite3* db);

class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { Run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      DropStagedNotices(db_);
    }
  }
  void Commit() {
    Run("COMMIT");
    done_ = true;
    PublishStagedNotices(db_);
  }

 private:
  void Run(const char* sql) {
    char* error = nullptr;
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      if (rc == SQLITE_FULL) throw StorageFull(std::string(sql) + ": " + text);
      throw StoreError(std::string(sql) + ": " + text);
    }
  }
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace localengine
