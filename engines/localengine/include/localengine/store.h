// The local engine's store: one SQLite database per database folder
// ("engine.db", WAL journal, foreign keys on, full synchronous commits) and
// the content store beside it ("content/"), which keeps bodies as files
// named by their id.
//
// Schema.  The version is SQLite's user_version.  Opening a database runs
// every migration above its version in order, each in its own transaction
// that also sets the new version, so an interrupted upgrade leaves the
// last complete version.  A database written by a newer engine (a version
// above kSchemaVersion) is refused.
//
//   meta(key, value)                 database-wide facts: "database-guid",
//                                    "sid-authority" (the three numbers of
//                                    the account SIDs, AccountSidText),
//                                    "version" (CD.ini)
//   repositories(id, name, ascii_name, guid, created)
//   accounts(id, name, principal, salt, hash, iterations, administrator)
//   contents(id, repository, length, digest, created)
//   entries(id, repository, parent, name, type, guid, created, modified,
//           comment, color, flags, indexed, not_indexable, link_to, code,
//           content)            the entry tree of each repository; the root
//                               has no parent and an empty name, and is
//                               made with its repository (or, for an older
//                               database, when it is opened)
//   volumes(id, repository, name, fpath, rpath, folder, ...)   (volumes.h)
//   volume_contents(content, volume, pages, indexed)
//   tags(id, repository, name, description, secure)
//   tag_assignments(entry, tag, comment)   an entry's tags with their notes
//   entry_field_values(entry, field, position, value)   an entry's field
//                               values, wire form, in order
//   repository_options(repository, name, value)   the options set by hand
//   index_settings(repository, auto_index, paused, stopwords_set)
//   stopwords(repository, position, word)
//   index_queue(entry, repository)   documents waiting for the indexer
//   audit_logs(id, repository, name, created)      archived audit logs
//   audit_events(id, repository, log, time, account, action, detail)
//                               log NULL: the current log
//   electronic_files(entry, mimetype, extension)   a document's electronic
//                               file is its entry's content; its type here
//   pages(id, entry, position, page_key, flags, image, text, locations,
//         thumbnail)            a document's pages, numbered 1..n by position
//   released_contents(id)       contents a change let go (filled by
//                               triggers), removed after its commit when
//                               nothing holds them any more
//   query_external_tables(repository, name, server, dbname, schema, tbl,
//         is_oracle)            outside tables registered for queries
//   annotations(id, page, type, creator, created, modified, protected,
//         private, comment, body)   a page's annotations (gone with the
//                               page); body: the kind's values as the XML
//                               of the annotation's reply element
//   recycle_bin(entry, repository, name, path, deleted, sid, username)
//                               the top entry of each deleted tree, out of
//                               the tree (no parent, its GUID as its name),
//                               with its name and path there and its deleter
//   recycled_entries(entry, top, position)   every entry of those trees, in
//                               the tree's order (the lookups pass them over)
//   entry_links(source, link_type, target, comment)   typed links between
//                               entries, with their notes
//   search_rows(id, entry, page, field, body)   the texts of the full-text
//                               index (names, field values, page texts);
//                               search_index (FTS5) indexes their bodies,
//                               search_terms lists its words;
//                               search_rows_place finds a text's entry and
//                               field by its id without reading the text
//   entry_acls(entry, inherits)  an entry whose list was written, and
//                               whether it inherits (rights.h)
//   entry_aces(entry, position, trustee, scope, allowed, denied)
//   field_acls(repository, field)   a field list that was written (field
//                               0: the default list of fields)
//   field_aces(repository, field, position, trustee, scope, allowed, denied)
//   volume_acls(repository, volume), volume_aces(repository, volume, ...)
//   template_acls(repository, template), template_aces(repository,
//                               template, ...)   the lists of volumes and
//                               templates as those of fields (0: the
//                               default list)
//   attachment_bodies(annotation, content)   the file of an attachment
//                               annotation (gone with the annotation)
//   stamps(id, repository, public, owner, name, data)   the public stamps
//                               and each account's personal ones (owner:
//                               its SID), one-bit bitmaps without file header
//   sticky_note_revisions(annotation, position, written, writer, text,
//         replaced_by)          the earlier texts of a sticky note that keeps
//                               its history (gone with the annotation)
//   accounts.is_group            a group: an account row that never logs in
//   trustee_settings(account, description, flags, privileges, features,
//         read_only, audit_mask, audit_assigned, temp_password,
//         password_changed, last_logon, last_logout)   what users and groups
//                               carry beyond their account
//   group_members(grp, member)   a group's direct members (users, groups)
//   trustee_tags(owner, tag), trustee_attributes(owner, name, value),
//   watermarks(owner, text)      keyed by the trustee's SID text
//   user_areas(id, repository, owner, name), user_area_entries(area, entry)
//   domain_accounts(sid, secured, granted, denied, privileges, features,
//         read_only, audit_mask, audit_assigned)   Windows accounts' settings
//   linked_accounts(account, sid)   Windows accounts linked to a trustee
//   audit_reasons(id, repository, owner, trustee, event, text, disabled)
//                               the reasons offered for one event type to
//                               one owner: its SID text, and its account
//                               when it is a trustee (NULL for a Windows
//                               account)
//   activities(asn, repository, event, time, sid, etype, guid, entry, path,
//         parent_guid, parent, guid2, entry2, path2, parent_guid2, parent2,
//         target_guid, target, browse, browse2)  the activity log: one
//                               row per change of an entry, numbered in
//                               order; the entry (a move's old place, a
//                               copy's source) and the second entry (a
//                               move's new place, a copy's destination);
//                               ids are kept as they were, not references,
//                               since the log outlives entries; browse and
//                               browse2 who could browse each when it
//                               happened (NULL in rows of older engines)
//   rm_cycles(id, repository, code, type, description),
//   rm_cycle_periods(cycle, position, ord, description), rm_events(id,
//   repository, name, description), rm_cutoff_criteria(id, repository,
//   name, type, cycle, description), rm_cutoff_events(criterion, position,
//   event), rm_locations(id, repository, name, description, contacts),
//   rm_schedules(id, repository, name, code, description, retention, ...),
//   rm_transfers(id, schedule, position, location, duration, instructions,
//         description)           the records vocabulary (location 1 is the
//                               built-in current file area)
//   rm_entries(entry, review_cycle, authority, is_closed, permanent,
//         schedule, cutoff_criterion, location, filing_date, trigger_date,
//         cutoff_date, final_date, dispositioned, last_review_date,
//         reviewer)             the records state of series, record folders
//                               and records (gone with the entry)
//   rm_event_dates(entry, event, date)   a record folder's event dates
//   rm_freezes(entry, reason, placed)    the freeze placed on an entry
//
// Contents: a column that holds a content id is declared REFERENCES
// contents(id) (entries' and versions' content aside), so that the removal
// of unheld contents sees it (a row that only describes its content, such
// as page_images, declares ON DELETE CASCADE instead and goes with it); a table whose changes let contents go gets
// triggers that record them in released_contents (else they go only at
// the next start).
//
// Names of repositories and accounts compare without regard to ASCII case.
//
// Durability: each change is one transaction; a function returns only
// after its transaction committed (and, for content, after the body file
// and its folder were synced), so whatever a caller was told survives a
// kill of the process.
//
// Errors: StoreError (what() says what failed, never a password).
//
// Statements: the connection keeps the statements it has prepared (the
// Statement helper of sqlite_statement.h takes them from the store's cache
// while the store's lock is held, and hands them back reset), so a
// statement run again is not compiled again.
//
// Thread safety: one connection guarded by the object's mutex; every
// member may be called from any thread.  Every use of the connection is
// under that lock (WithDatabase and the members), so SQLite's own
// per-call mutex is left off (the connection is opened NOMUTEX).  A second,
// query-only connection (WithReader) has a lock and a statement cache of
// its own: work there runs beside the first connection's.
//
// Durability: a change is on the disk when the call that made it returns
// (as a reply acknowledges it only after its handler returned).  The
// journal (WAL) is synced once for a group of changes: commits write the
// journal without a sync of their own, and the lock's holder, having let
// go of the lock, waits until a sync that began after its commit has
// ended; one sync at a time runs, and the writers that committed while it
// ran share the next one.  So concurrent writers do not each wait for a
// sync of their own, and none waits under the lock.  A failed sync fails
// that change and every later one (the store cannot tell what is on the
// disk any more).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct sqlite3;

namespace localengine {
class ContentStore;
class StatementCache;
}

namespace localengine {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The disk (or the store's share of it) is full: the change was not made.
class StorageFull : public StoreError {
 public:
  using StoreError::StoreError;
};

// Whether a system error says that the disk is full.
bool IsDiskFull(const std::error_code& ec);
// Throws StorageFull unless the folder's file system has room for `bytes`
// more and still keeps a reserve (a twentieth of its size, between 64 KiB
// and 16 MiB), so that the store's own changes (removing documents, among
// them) always have room.
void RequireRoom(const std::filesystem::path& folder, uint64_t bytes);

struct Repository {
  int64_t id = 0;
  std::string name;        // UTF-8, as given at creation
  std::string asciiName;   // the name's IDNA ASCII form, as clients send it
  std::string guid;        // lower-case text without braces
};

struct Account {
  int64_t id = 0;
  std::string name;       // UTF-8
  std::string principal;  // Kerberos principal for Negotiate logins; may be empty
  std::string salt;       // bytes
  std::string hash;       // bytes
  int iterations = 0;
  bool administrator = false;
  bool group = false;  // a group of accounts: it never logs in
};

struct ContentRecord {
  uint64_t id = 0;
  int64_t repository = 0;
  uint64_t length = 0;
  std::string digest;  // SHA-256, lower-case hexadecimal
};

// The SID texts of the engine's accounts and groups: the repository's own
// form, S-1-9-12246189 and five more numbers, the folder's three
// "sid-authority" numbers, 0 and the account's id (the last number, as
// clients read a repository user's id from it).
inline constexpr const char* kRepositorySidStart = "S-1-9-12246189-";
std::string AccountSidText(const std::string& authority, int64_t account);
// The account id a SID text of that form names (the "S" in either case);
// none for any other text.
std::optional<int64_t> AccountOfSidText(const std::string& authority, std::string_view sid);

class Store {
 public:
  static constexpr int kSchemaVersion = 26;

  // Opens (create: makes) the database of `folder`; runs the migrations.
  static std::unique_ptr<Store> Open(const std::filesystem::path& folder, bool create);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  int SchemaVersion();

  std::optional<std::string> Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);

  // Throws StoreError when the name (or its ASCII form) is taken.
  Repository AddRepository(const std::string& name, const std::string& asciiName);
  std::vector<Repository> Repositories();
  // By the ASCII form clients send, ASCII case ignored.
  std::optional<Repository> FindRepository(const std::string& asciiName);

  // `password` is hashed here (salted PBKDF2) and not kept.
  // `iterations` 0: the default work factor.
  Account AddAccount(const std::string& name, const std::string& password, bool administrator,
                     const std::string& principal = {}, int iterations = 0);
  // A user's account (never a group's).
  std::optional<Account> FindAccount(const std::string& name);
  // A new salted hash of `password` for the user `account`.
  void SetPassword(int64_t account, const std::string& password);
  // Whether the user's settings say it is disabled (it may not log in).
  bool IsDisabled(int64_t account);
  std::optional<Account> FindAccountByPrincipal(const std::string& principal);

  // Keeps `body` in the content store and records it; returns the record
  // once both are durable.
  ContentRecord AddContent(int64_t repository, const std::string& body);
  // The same for a body that arrived in a file (inside the engine's
  // folder): the file is moved in under the new id.  `digest`: the file's
  // SHA-256 as the server took it while the body arrived (Request's
  // bodyDigest); empty, the file is read back for it.
  ContentRecord AddContentFile(int64_t repository, const std::filesystem::path& file, std::string_view digest = {});
  std::optional<ContentRecord> FindContent(uint64_t id);
  // The body file of a recorded content (by id only).
  std::filesystem::path ContentPath(uint64_t id) const;

  // Runs `work(sqlite3*)` with the connection under the store's lock (the
  // handlers that keep tables of their own: entries, volumes.h).
  template <class F>
  auto WithDatabase(F&& work) {
    Held held(*this);
    return work(db_);
  }

  // Runs `work(sqlite3*)` on the store's reading connection under its own
  // lock: a read there (in a read transaction of its own) sees the last
  // committed state, and neither waits for the users of the connection
  // above nor holds them up (the WAL journal lets one connection read
  // while another writes).  Nothing is written there: the connection is
  // query-only.  Opened on first use.
  template <class F>
  auto WithReader(F&& work) {
    Held held(*this, Held::kReader);
    return work(reader_);
  }

  // A query-only connection of the caller's own, opened as the reading
  // connection is (for a worker that must not wait for WithReader's
  // users); the caller closes it with sqlite3_close.  Throws StoreError.
  sqlite3* OpenReadingConnection() const;

  // Removes the contents that the committed changes let go (the
  // released_contents the triggers recorded) and that nothing holds any
  // more, then their bodies; the number removed.
  size_t CollectReleasedContent();
  // At start: removes every content nothing holds, and every body file of
  // the content store that has no row (a kill between a commit and the
  // file's removal).
  size_t CollectUnheldContent();

  // "ok", or SQLite's list of problems.
  std::string IntegrityCheck();

 private:
  Store(std::filesystem::path folder, sqlite3* db);
  // The store's lock (or the reading connection's), with that
  // connection's statement cache current for this thread while it is held.
  class Held {
   public:
    enum Which { kMain, kReader };
    explicit Held(Store& store, Which which = kMain);
    // After a commit under the main lock: lets go of it, then waits until
    // the commit is on the disk (throws StoreError when it cannot be).
    ~Held() noexcept(false);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Store& store_;
    Which which_;
    std::unique_lock<std::mutex> lock_;
    sqlite3* previousDb_;
    StatementCache* previousCache_;
  };

  void Migrate();
  void Exec(const char* sql);
  // Syncs the journal (in WAL mode, once the connection is set up); the
  // connection then commits without a sync of its own.
  void GroupCommits();
  // Waits until the commits up to `ticket` are on the disk (a sync that
  // began after them ended), running the sync when none runs.  `report`:
  // a failure throws (not while an exception unwinds).
  void WaitDurable(uint64_t ticket, bool report);
  // Records `r` (its id filled in) once `place` has put its body durably
  // under the new id.
  ContentRecord RecordContent(ContentRecord r, const std::function<void(const ContentStore&, uint64_t)>& place);
  // The condition (on the content id ?1) that something holds a content;
  // under the store's lock.
  std::string HeldCondition();
  // Removes the contents among `candidates` (a query of ids) nothing
  // holds, and empties released_contents.
  size_t RemoveUnheld(const std::string& candidates);
  std::string heldCondition_;

  std::filesystem::path folder_;
  sqlite3* db_;
  std::unique_ptr<StatementCache> statements_;
  std::mutex mutex_;
  // Group commits (GroupCommits): the journal's descriptor (-1: every
  // commit syncs itself), whether the connection committed since the lock
  // was taken, and the commits counted (both under mutex_).
  int journal_ = -1;
  bool unsynced_ = false;
  std::atomic<uint64_t> committed_{0};
  std::mutex syncMutex_;  // guards what follows
  std::condition_variable syncEnded_;
  uint64_t durable_ = 0;  // the commits a finished sync covered
  bool syncing_ = false;
  bool syncFailed_ = false;
  // The reading connection (WithReader), its statements and its lock.
  sqlite3* reader_ = nullptr;
  std::unique_ptr<StatementCache> readerStatements_;
  std::mutex readerMutex_;
};

}  // namespace localengine
