/*
 * Keeps volumes as rows in the store's SQLite database and their content bodies as files in each
 * volume's folder, and packs a volume into a single archive file or rebuilds one from it. Create
 * fixes the folder through Resolve, and the content methods then open a ContentStore on that
 * folder and name bodies by row id. Export writes tagged records, ReadExport parses and checks
 * them, and Attach replays them through Create and AddContent. Rows and files cannot share one
 * transaction, so the order of file work and commit matters in AddContent and Remove.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "localengine/content_store.h"
#include "localengine/password.h"
#include "localengine/volumes.h"

namespace localengine {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[] = "HVVOLX1\n";
constexpr char kArchiveName[] = "volume.hvx";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the high half of each byte first, so 0xA7 becomes "a7" and n bytes give 2n digits.
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string Digest(const std::string& body) { return Sha256Text(body); }

std::string NewLocalId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F in byte 6 and 0xBF in
  // byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b, sizeof b);
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// One statement of the volume tables; finalised on scope exit.
class Sql {
 public:
  // The destructor does not run when this throws, but nothing leaks: SQLite leaves the statement
  // null when preparing fails.
  Sql(sqlite3* db, const char* text) : db_(db) {
    if (sqlite3_prepare_v2(db, text, -1, &stmt_, nullptr) != SQLITE_OK)
      throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~Sql() { sqlite3_finalize(stmt_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  Sql& Bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT has SQLite copy the text, so a temporary such as folder.string() may be
    // gone before Step. Parameters count from 1, while the columns read by Int and Text count from
    // 0.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Sql& Bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // True means a row is ready to read, false that the statement has finished. A constraint failure
  // is thrown as a VolumeError with its own code, other failures as a StoreError.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_CONSTRAINT) throw VolumeError(volume_codes::kAlreadyExists, "the volume name is taken");
    throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  int64_t Int(int i) { return sqlite3_column_int64(stmt_, i); }
  std::string Text(int i) {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    // A NULL column reads as an empty string, since building a std::string from a null pointer is
    // undefined.
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void Run(sqlite3* db, const char* text) {
  char* message = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is copied before it is freed, because SQLite allocated it and the exception
    // outlives it.
    std::string what = message != nullptr ? message : "exec failed";
    sqlite3_free(message);
    throw StoreError(what);
  }
}

// BEGIN IMMEDIATE .. COMMIT; rolled back unless committed.
class Change {
 public:
  // IMMEDIATE takes the write lock at the start, so a competing writer shows here and not halfway
  // through the change. If this throws, no destructor runs and no rollback is tried.
  explicit Change(sqlite3* db) : db_(db) { Run(db, "BEGIN IMMEDIATE"); }
  ~Change() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Run(db_, "COMMIT");
    // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Row reads these by position, so a column added or moved here must be moved there too.
constexpr const char* kColumns =
    "id, repository, name, fpath, rpath, folder, maxsize, flags, localid, sourceid, created, modified";

VolumeRecord Row(Sql& s) {
  VolumeRecord v;
  v.id = s.Int(0);
  v.repository = s.Int(1);
  v.name = s.Text(2);
  v.fixedPath = s.Text(3);
  v.removablePath = s.Text(4);
  v.folder = s.Text(5);
  v.maxSize = s.Int(6);
  v.flags = static_cast<uint32_t>(s.Int(7));
  v.localId = s.Text(8);
  v.sourceId = s.Int(9);
  v.created = s.Int(10);
  v.modified = s.Int(11);
  return v;
}

// Compares whole path components, not characters: /data/vol2 is not inside /data/vol, though the
// text begins alike. A path equal to the root counts as inside, which is why Resolve tests for
// that separately.
bool IsInside(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The archive's record framing.
void PutRecord(std::ofstream& out, char tag, const std::string& bytes) {
  // A record is one tag byte, the length as eight bytes with the lowest first, then the bytes
  // themselves. A length of 300 is stored as 2C 01 and six zero bytes, whatever the machine's own
  // byte order.
  unsigned char length[8];
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
  out.put(tag);
  out.write(reinterpret_cast<const char*>(length), 8);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// The caller makes sure that four bytes exist from `at` on. The cast to unsigned char matters:
// where char is signed, a byte of 0x80 would otherwise extend its sign over the higher bits.
uint32_t ReadU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + static_cast<size_t>(i)])) << (8 * i);
  return v;
}

[[noreturn]] void BadArchive(const std::string& what) {
  throw VolumeError(volume_codes::kVolumeNotFound, "the export is unusable: " + what);
}

}  // namespace

// Without configured roots a single one below the store's folder is used, so roots_.front() exists
// for Resolve. The folders are created before canonical is called, as it fails on a missing path.
// Resolve compares real paths, so the roots must be stored with their links resolved too.
VolumeBook::VolumeBook(Store& store, std::vector<fs::path> roots) : store_(store), roots_(std::move(roots)) {
  if (roots_.empty()) roots_.push_back(store.folder() / "content" / "volumes");
  for (fs::path& root : roots_) {
    fs::create_directories(root);
    root = fs::canonical(root);
  }
}

// Turns a caller's path into a real path strictly below one of the roots, or throws. Backslashes
// count as separators, and a relative path starts at the first root: with the root /srv/v, "a\b"
// gives /srv/v/a/b, while "..\b" gives /srv/b and is refused.
fs::path VolumeBook::Resolve(const std::string& callerPath) const {
  std::string text = callerPath;
  for (char& c : text)
    if (c == '\\') c = '/';
  // Drive and server names belong to other machines' file systems.
  if (text.empty() || text.find(':') != std::string::npos || text.rfind("//", 0) == 0 ||
      text.find('\0') != std::string::npos)
    throw VolumeError(volume_codes::kInvalidVolumePath, "a volume path outside the volume roots");
  fs::path given(text);
  // Dots are folded by name here, before links are looked up on disk.
  fs::path absolute = (given.is_absolute() ? given : roots_.front() / given).lexically_normal();
  // Links are followed as far as the path exists.
  fs::path real = fs::weakly_canonical(absolute);
  for (const fs::path& root : roots_)
    if (IsInside(real, root) && real != root) return real;
  throw VolumeError(volume_codes::kInvalidVolumePath, "a volume path outside the volume roots");
}

// Checks name and path before touching the disk or the database, then returns the record with its
// new id. The fixed path decides the folder when both paths are given; the removable one counts
// only when the fixed one is empty.
VolumeRecord VolumeBook::Create(int64_t repository, const std::string& name, const std::string& fixedPath,
                                const std::string& removablePath, uint32_t flags, int64_t maxSize) {
  if (name.empty() || name.size() > 255) throw VolumeError(0xC004233B, "an invalid volume name");
  const std::string& place = fixedPath.empty() ? removablePath : fixedPath;
  if (place.empty()) throw VolumeError(volume_codes::kInvalidVolumePath, "a volume without a path");
  fs::path folder = Resolve(place);
  // Another volume's folder is not shared: bodies are named by id only.
  for (const VolumeRecord& other : List(repository))
    if (other.folder == folder) throw VolumeError(volume_codes::kInvalidVolumePath, "the folder holds a volume");
  fs::create_directories(folder);
  VolumeRecord v;
  v.repository = repository;
  v.name = name;
  v.fixedPath = fixedPath;
  v.removablePath = removablePath;
  v.folder = folder;
  v.maxSize = maxSize;
  v.flags = flags;
  v.localId = NewLocalId();
  v.created = v.modified = Now();
  store_.WithDatabase([&](sqlite3* db) {
    Change change(db);
    Sql s(db,
          "INSERT INTO volumes(repository, name, fpath, rpath, folder, maxsize, flags, localid, created, modified)"
          " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.Bind(1, repository).Bind(2, name).Bind(3, fixedPath).Bind(4, removablePath).Bind(5, folder.string());
    s.Bind(6, maxSize).Bind(7, static_cast<int64_t>(flags)).Bind(8, v.localId).Bind(9, v.created).Bind(10, v.modified);
    s.Step();
    // Read on the same connection right after the insert, before another insert there could
    // replace it.
    v.id = sqlite3_last_insert_rowid(db);
    change.Commit();
  });
  return v;
}

// The repository is part of the condition, so an id that belongs to another repository gives
// nullopt, like an unknown one.
std::optional<VolumeRecord> VolumeBook::Find(int64_t repository, int64_t id) {
  return store_.WithDatabase([&](sqlite3* db) -> std::optional<VolumeRecord> {
    Sql s(db, (std::string("SELECT ") + kColumns + " FROM volumes WHERE repository = ? AND id = ?").c_str());
    s.Bind(1, repository).Bind(2, id);
    if (!s.Step()) return std::nullopt;
    return Row(s);
  });
}

std::optional<VolumeRecord> VolumeBook::FindByName(int64_t repository, const std::string& name) {
  return store_.WithDatabase([&](sqlite3* db) -> std::optional<VolumeRecord> {
    Sql s(db, (std::string("SELECT ") + kColumns + " FROM volumes WHERE repository = ? AND name = ?").c_str());
    s.Bind(1, repository).Bind(2, name);
    if (!s.Step()) return std::nullopt;
    return Row(s);
  });
}

// Ordered by id; a repository without volumes gives an empty list.
std::vector<VolumeRecord> VolumeBook::List(int64_t repository) {
  return store_.WithDatabase([&](sqlite3* db) {
    Sql s(db, (std::string("SELECT ") + kColumns + " FROM volumes WHERE repository = ? ORDER BY id").c_str());
    s.Bind(1, repository);
    std::vector<VolumeRecord> all;
    while (s.Step()) all.push_back(Row(s));
    return all;
  });
}

// Writes back only name, size limit and flags; changes to the paths, folder or local id in the
// record are not stored. The new modified time goes to the row, not into the caller's record. An
// unknown id updates nothing and raises no error.
void VolumeBook::Save(const VolumeRecord& volume) {
  store_.WithDatabase([&](sqlite3* db) {
    Change change(db);
    Sql s(db, "UPDATE volumes SET name = ?, maxsize = ?, flags = ?, modified = ? WHERE id = ?");
    s.Bind(1, volume.name).Bind(2, volume.maxSize).Bind(3, static_cast<int64_t>(volume.flags)).Bind(4, Now());
    s.Bind(5, volume.id);
    s.Step();
    change.Commit();
  });
}

void VolumeBook::Remove(const VolumeRecord& volume, bool deleteFiles) {
  // The ids are collected first, because once the rows are gone nothing links the bodies to this
  // volume.
  std::vector<uint64_t> contents = Contents(volume.id);
  store_.WithDatabase([&](sqlite3* db) {
    Change change(db);
    // The rows that point at a content go before it.
    Sql rows(db, "DELETE FROM volume_contents WHERE volume = ?");
    rows.Bind(1, volume.id).Step();
    for (uint64_t id : contents) {
      Sql content(db, "DELETE FROM contents WHERE id = ?");
      content.Bind(1, static_cast<int64_t>(id)).Step();
    }
    Sql record(db, "DELETE FROM volumes WHERE id = ?");
    record.Bind(1, volume.id).Step();
    change.Commit();
  });
  // Files go only after the commit: if the transaction fails, the rows still find their bodies.
  if (deleteFiles) {
    ContentStore bodies(volume.folder);
    for (uint64_t id : contents) bodies.Remove(id);
  }
}

// Stores one body and returns its id. The insert into contents yields the id, which then links the
// content to the volume and names the file. Bit 0x1 of the flags marks a read-only volume and is
// tested on the record passed in, not on the row.
uint64_t VolumeBook::AddContent(const VolumeRecord& volume, const std::string& body, uint32_t pages) {
  if (volume.flags & 0x1) throw VolumeError(volume_codes::kVolumeReadOnly, "the volume is read-only");
  ContentStore bodies(volume.folder);
  const std::string digest = Digest(body);
  return store_.WithDatabase([&](sqlite3* db) {
    Change change(db);
    Sql s(db, "INSERT INTO contents(repository, length, digest, created) VALUES(?, ?, ?, ?)");
    s.Bind(1, volume.repository).Bind(2, static_cast<int64_t>(body.size())).Bind(3, digest).Bind(4, Now());
    s.Step();
    uint64_t id = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
    Sql t(db, "INSERT INTO volume_contents(content, volume, pages) VALUES(?, ?, ?)");
    t.Bind(1, static_cast<int64_t>(id)).Bind(2, volume.id).Bind(3, static_cast<int64_t>(pages));
    t.Step();
    // The body is durable before its rows commit.
    bodies.Put(id, body);
    try {
      change.Commit();
    } catch (...) {
      // Without the commit no row names this body, so its file is taken away again before the
      // error goes on.
      bodies.Remove(id);
      throw;
    }
    return id;
  });
}

std::vector<uint64_t> VolumeBook::Contents(int64_t volume) {
  return store_.WithDatabase([&](sqlite3* db) {
    Sql s(db, "SELECT content FROM volume_contents WHERE volume = ? ORDER BY content");
    s.Bind(1, volume);
    std::vector<uint64_t> ids;
    while (s.Step()) ids.push_back(static_cast<uint64_t>(s.Int(0)));
    return ids;
  });
}

// Loads the whole body into memory; a file that cannot be opened is reported as missing content.
std::string VolumeBook::ReadContent(const VolumeRecord& volume, uint64_t content) {
  std::ifstream in(ContentStore(volume.folder).PathOf(content), std::ios::binary);
  if (!in) throw VolumeError(0xC0042329, "no such content on the volume");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void VolumeBook::MarkNotIndexed(int64_t volume) {
  store_.WithDatabase([&](sqlite3* db) {
    Change change(db);
    Sql s(db, "UPDATE volume_contents SET indexed = 0 WHERE volume = ?");
    s.Bind(1, volume).Step();
    change.Commit();
  });
}

// Counts and sums come from a join of the volume's links with their contents. The indexed column
// holds 0 or 1, so its sum is the number of indexed documents. Sums, min and max over no rows are
// NULL in SQL, and coalesce makes them 0 for an empty volume.
VolumeStatistics VolumeBook::Statistics(const VolumeRecord& volume) {
  VolumeStatistics stats = store_.WithDatabase([&](sqlite3* db) {
    Sql s(db,
          "SELECT count(*), coalesce(sum(c.length), 0), coalesce(sum(v.indexed), 0), coalesce(sum(v.pages), 0),"
          " coalesce(min(c.created), 0), coalesce(max(c.created), 0)"
          " FROM volume_contents v JOIN contents c ON c.id = v.content WHERE v.volume = ?");
    s.Bind(1, volume.id);
    VolumeStatistics out;
    if (s.Step()) {
      out.documents = static_cast<uint64_t>(s.Int(0));
      out.fixedBytes = static_cast<uint64_t>(s.Int(1));
      out.indexed = static_cast<uint64_t>(s.Int(2));
      out.pages = static_cast<uint64_t>(s.Int(3));
      out.oldest = s.Int(4);
      out.newest = s.Int(5);
    }
    return out;
  });
  stats.fixedFiles = stats.documents;
  // A volume kept on its removable path counts its files there.
  if (volume.fixedPath.empty()) {
    std::swap(stats.fixedFiles, stats.removableFiles);
    std::swap(stats.fixedBytes, stats.removableBytes);
  }
  // The later of the record's own change and its newest content: 100 and 250 give 250. An empty
  // volume has newest 0 and keeps its own time.
  stats.modified = std::max(volume.modified, stats.newest);
  return stats;
}

// Writes the archive under a temporary name and renames it when complete, so a failed export does
// not leave a half-written file under the final name. Without copyFiles the archive holds only the
// volume's description and the end record.
void VolumeBook::Export(const VolumeRecord& volume, const fs::path& target, bool copyFiles,
                        const std::string& version) {
  fs::create_directories(target);
  fs::path file = target / kArchiveName;
  fs::path partial = target / (std::string(kArchiveName) + ".part");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw VolumeError(volume_codes::kInvalidVolumePath, "the export folder cannot be written");
    // The size less one leaves out the literal's closing zero byte, so eight bytes are written;
    // ReadExport compares the same eight.
    out.write(kMagic, sizeof kMagic - 1);
    PutRecord(out, 'V', version);
    PutRecord(out, 'N', volume.name);
    PutRecord(out, 'L', volume.localId);
    PutRecord(out, 'F', U32(volume.flags));
    if (copyFiles) {
      std::vector<std::pair<uint64_t, std::pair<uint32_t, bool>>> rows = store_.WithDatabase([&](sqlite3* db) {
        Sql s(db, "SELECT content, pages, indexed FROM volume_contents WHERE volume = ? ORDER BY content");
        s.Bind(1, volume.id);
        std::vector<std::pair<uint64_t, std::pair<uint32_t, bool>>> all;
        while (s.Step())
          all.push_back({static_cast<uint64_t>(s.Int(0)), {static_cast<uint32_t>(s.Int(1)), s.Int(2) != 0}});
        return all;
      });
      for (const auto& [id, meta] : rows) {
        std::string body = ReadContent(volume, id);
        // The layout is 4 bytes of pages, 1 indexed byte, 64 digest characters, then the body, so
        // a 10-byte body makes a record of 79. ReadExport relies on these offsets.
        PutRecord(out, 'C', U32(meta.first) + std::string(1, meta.second ? '\1' : '\0') + Digest(body) + body);
      }
    }
    // The end record lets a reader tell a complete archive from one cut off exactly between two
    // records.
    PutRecord(out, 'E', std::string());
    // Flushing first brings errors of still buffered bytes into the stream's state before it is
    // tested.
    out.flush();
    if (!out) throw VolumeError(volume_codes::kInvalidVolumePath, "the export could not be written");
  }
  // The contents are synced before the rename and the folder after it, so the final name does not
  // reach the disk ahead of its data.
  SyncPath(partial, false);
  fs::rename(partial, file);
  SyncPath(target, true);
}

// Reads the archive into memory and throws at the first thing that does not fit. Records may come
// in another order than Export's, as long as the end record is last.
VolumeExport VolumeBook::ReadExport(const fs::path& folder) {
  std::ifstream in(folder / kArchiveName, std::ios::binary);
  if (!in) throw VolumeError(volume_codes::kVolumeNotFound, "no export in the folder");
  std::error_code error;
  const uint64_t size = fs::file_size(folder / kArchiveName, error);
  if (error) BadArchive("unreadable");
  char magic[sizeof kMagic - 1];
  if (!in.read(magic, sizeof magic) || std::string(magic, sizeof magic) != kMagic) BadArchive("not an archive");
  uint64_t used = sizeof magic;
  VolumeExport out;
  bool ended = false, named = false;
  while (!ended) {
    char tag = 0;
    unsigned char lengthBytes[8];
    if (!in.get(tag) || !in.read(reinterpret_cast<char*>(lengthBytes), 8)) BadArchive("cut short");
    used += 9;
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(lengthBytes[i]) << (8 * i);
    // Checked before the buffer is allocated, so a damaged length cannot ask for more memory than
    // the file is long. In a 100-byte file the first record starts after 8 bytes, its header
    // brings `used` to 17, and at most 83 may follow. Subtracting avoids the overflow that `used +
    // length` could have.
    if (length > size - used) BadArchive("a record longer than the file");
    std::string bytes(static_cast<size_t>(length), '\0');
    if (length > 0 && !in.read(bytes.data(), static_cast<std::streamsize>(length))) BadArchive("cut short");
    used += length;
    switch (tag) {
      case 'V': out.version = bytes; break;
      case 'N': out.name = bytes; named = true; break;
      case 'L': out.localId = bytes; break;
      case 'F':
        if (bytes.size() != 4) BadArchive("flags");
        out.flags = ReadU32(bytes, 0);
        break;
      case 'C': {
        // 69 is 4 + 1 + 64, the part before the body; a record of exactly that size carries an
        // empty body.
        if (bytes.size() < 69) BadArchive("a content record");
        VolumeExport::Content c;
        c.pages = ReadU32(bytes, 0);
        c.indexed = bytes[4] != '\0';
        c.body = bytes.substr(69);
        if (Digest(c.body) != bytes.substr(5, 64)) BadArchive("a content that does not match its digest");
        out.contents.push_back(std::move(c));
        break;
      }
      case 'E':
        if (!bytes.empty()) BadArchive("end record");
        ended = true;
        break;
      default: BadArchive("an unknown record");
    }
  }
  // The name record must be present but may be empty, while the version must hold text.
  if (!named || out.version.empty()) BadArchive("no name or version");
  return out;
}

// Builds a new volume from an export, under the caller's name and flags. Bit 0x1 is held back
// while contents are added, since AddContent refuses a read-only volume: flags 0x5 create it with
// 0x4, and Save sets 0x5 at the end.
VolumeRecord VolumeBook::Attach(int64_t repository, const std::string& name, const fs::path& exportFolder,
                                const std::string& fixedPath, const std::string& removablePath, uint32_t flags) {
  // The archive is read and its digests checked before anything is created, so a damaged one
  // leaves no trace.
  VolumeExport archive = ReadExport(exportFolder);
  VolumeRecord volume = Create(repository, name, fixedPath, removablePath, flags & ~0x1u, 0);
  try {
    for (const VolumeExport::Content& c : archive.contents) {
      uint64_t id = AddContent(volume, c.body, c.pages);
      // AddContent does not set the indexed mark, so it is carried over here by content id.
      if (c.indexed)
        store_.WithDatabase([&](sqlite3* db) {
          Sql s(db, "UPDATE volume_contents SET indexed = 1 WHERE content = ?");
          s.Bind(1, static_cast<int64_t>(id)).Step();
        });
    }
  } catch (...) {
    // Undoes a partial import, rows and bodies alike, then passes the first error on.
    Remove(volume, true);
    throw;
  }
  if (flags & 0x1) {
    volume.flags = flags;
    Save(volume);
  }
  return volume;
}

}  // namespace localengine
