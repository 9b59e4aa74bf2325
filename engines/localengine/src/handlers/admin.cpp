// The repository's settings and administration requests:
//
//   GET  /hv/+HV/dboptions            every option (HV:dboptions of HV:dboption
//                                     elements named by their HV:name attribute)
//   GET  /hv/+HV/dboption/<name>      one option
//   POST /hv/+HV/dboptions            writes one option (an HV:dboption body);
//                                     numbers must be numbers, the wipe passes
//                                     0 to 4, paths of the audit log absolute
//   GET|PUT /hv/+HV/idxconfig         automatic indexing; HV:reset-index
//                                     restores the default (on)
//   PUT  /hv/+HV/indexflag            queues the HV:index-flag-id entries for
//                                     indexing (all or none: an unknown id
//                                     fails the request)
//   GET  /hv/+HV/indexstatus          the indexer's state and queue length;
//   GET  /hv/+HV/indexlength          POST "paused"/"normal" sets the state,
//                                     DELETE empties the queue
//   POST /hv/+HV/index/rep            queues every document ("indexall=1") or
//                                     those not indexed ("indexall=0")
//   XMARKINDEXED /hv/+HV/entry/all    every document not indexed, and queued
//   GET|PUT /hv/+HV/stopword          the stop words; HV:reset-stopword
//                                     restores the default list
//   GET|XREPORT /hv/+HV/extensions    the extensions of the documents' names
//   GET  /hv/+HV/sqldatabase          the engine's own SQLite store
//   GET  /hv/+HV/auditlog             the archived audit logs
//   DELETE /hv/+HV/auditlog           removes one archived log (HV:name)
//   POST /hv/+HV/auditlog?rollover=t  archives the current log
//   GET  /hv/+HV/auditlog/GetCurrent  the current log as text ("get" too)
//   GET  /hv/+HV/auditlog/DateRange   the events between two dates
//   GET  /hv/+HV/auditlog/<name>      an archived log ("get" too)
//   GET|XREPORT /hv/+HV/drives        the folders the engine exposes, as drives
//   GET|XREPORT /hv/+HV/dir           the subfolders of one of them
//
// Changes need an administrator's session (403 C0042335 otherwise); each is
// one transaction, so a refused change leaves the old state, and each is
// written to the current audit log.  The drive listing shows only the
// folders the engine is configured to expose (EngineOptions::browseRoots,
// else the store's "browse-roots" setting, one folder a line), each as a
// drive letter from C on; a folder path that leaves its root (through "..",
// or a link pointing outside) is refused.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "localengine/engine.h"
#include "localengine/sessions.h"

namespace localengine {
namespace {

using repoclient::PropVal;
namespace fs = std::filesystem;

// Sent with status 400 when the body's root element, a query parameter or a header is unusable.
// PutConfiguration and PutStopwords answer codes::kOutOfRange instead when the root is right but a
// value below it is not.
constexpr uint32_t kBadRequest = codes::kInvalidOperation;
// Counted in bytes of UTF-8, so a word of 64 ASCII letters just fits, while one with two-byte
// letters reaches the limit at 32.
constexpr size_t kMaxWordLength = 64;
constexpr size_t kMaxOptionLength = 1024;
constexpr size_t kMaxStopwords = 10000;

const char* const kDefaultStopwords[] = {"a", "an", "and", "of", "or", "the", "to"};

// Options every repository has, with their values before anyone set them.
struct OptionDefault {
  const char* name;
  const char* value;
  // True makes Acceptable run the value through IsNumber; the value itself is still stored and
  // returned as text.
  bool numeric;
};
// Serves two purposes: Options starts from these values, so a row added here appears in the
// listing at once, and Acceptable takes the numeric rule from it. Each default should pass
// Acceptable itself, since nothing checks the table.
const OptionDefault kOptionDefaults[] = {
    {"Autolockout", "0", true},          {"PasswordMaxAge", "0", true},
    {"PasswordCharSets", "0", true},     {"PasswordExpWarning", "0", true},
    {"PasswordMinLength", "0", true},    {"AuditMask", "0", true},
    {"PasswordCheckName", "0", true},    {"SaveStickyNoteHistory", "0", true},
    {"UseRecycleBin", "1", true},        {"RecycleBinDays", "30", true},
    {"LogRetentionDays", "0", true},     {"NumWipePasses", "0", true},
    {"PasswordReusePeriod", "0", true},  {"IdleLogoutMinutes", "0", true},
    {"DisplayLastLogin", "0", true},     {"UnusedAccountLockout", "0", true},
    {"WatermarkHorizontalPosition", "0", true}, {"WatermarkVerticalPosition", "0", true},
    {"WatermarkHeader", "", false},      {"WatermarkFooter", "", false},
    {"WatermarkHeaderPointSize", "10", true}, {"WatermarkFooterPointSize", "10", true},
    {"WatermarkPointSize", "10", true},  {"WatermarkAngle", "0", true},
    {"ConflictNumberWidth", "3", true},  {"AutoIndex", "1", true},
    {"UseLowResThumbnail", "0", true},   {"Audit", "1", true},
    {"AuditLog", "", false},             {"MaxAuditLogSize", "0", true},
    {"MaxAuditLogInterval", "0", true},  {"AuditLogArchiveDir", "", false},
    {"CountToken", "0", true},           {"DefaultEntryOwner", "", false},
    {"ReturnFolderChildCount", "0", true},
};

// Compares names exactly, case included, so "auditlog" does not find "AuditLog". The pointer
// refers to the static table and stays valid.
const OptionDefault* FindDefault(const std::string& name) {
  for (const OptionDefault& d : kOptionDefaults)
    if (name == d.name) return &d;
  return nullptr;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- request bodies ----

std::optional<std::string> TextOf(const PropVal* record) {
  if (record == nullptr) return std::nullopt;
  const VARIANT& v = record->value;
  if (v.vt == VT_BSTR)
    return v.bstrVal == nullptr ? std::string() : Utf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
  if (v.vt == VT_EMPTY) return std::string();
  return std::nullopt;
}

// Takes a real boolean or exactly one of the texts T, 1, F and 0; "true" or "t" gives nothing.
// Callers that treat the element as optional must test the record for null themselves, as a
// missing one also gives nothing.
std::optional<bool> BoolOf(const PropVal* record) {
  if (record == nullptr) return std::nullopt;
  const VARIANT& v = record->value;
  if (v.vt == VT_BOOL) return v.boolVal != VARIANT_FALSE;
  std::optional<std::string> text = TextOf(record);
  if (text && (*text == "T" || *text == "1")) return true;
  if (text && (*text == "F" || *text == "0")) return false;
  return std::nullopt;
}

// Accepts an optional minus sign and digits that fit in 32 bits. Empty text is handled too:
// text[0] is then the terminating null character, i stays 0 and equals the size.
bool IsNumber(const std::string& text) {
  size_t i = text[0] == '-' ? 1 : 0;
  // Eleven characters are enough for "-2147483648", and the cap keeps std::stoll below from
  // overflowing and throwing. "-" alone stops here as well, with i and the size both 1.
  if (i == text.size() || text.size() > 11) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  long long value = std::stoll(text);
  // The length alone does not settle the range: "2147483648" has only ten characters but is one
  // above INT32_MAX and is refused here.
  return value >= INT32_MIN && value <= INT32_MAX;
}

// Judges by Windows path forms, whatever system the engine runs on: "C:\logs" and "\\server\share"
// pass, while "C:logs", "\logs" and "/var/log" do not. Only the beginning is looked at; whether
// the folder exists is not checked.
bool IsAbsolutePath(const std::string& text) {
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
      (text[2] == '\\' || text[2] == '/'))
    return true;
  return text.size() >= 3 && text[0] == '\\' && text[1] == '\\' && std::isalnum(static_cast<unsigned char>(text[2]));
}

// Why a value cannot be stored for the option, or nothing.
bool Acceptable(const std::string& name, const std::string& value) {
  if (name.empty() || name.size() > 128 || value.size() > kMaxOptionLength) return false;
  // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
  // taken for control characters.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  const OptionDefault* d = FindDefault(name);
  // A name outside the table is allowed, so clients can keep options of their own; Options then
  // lists them beside the known ones.
  if (d == nullptr) return true;
  if (d->numeric && !IsNumber(value)) return false;
  if (name == "NumWipePasses") {
    // std::stoll cannot throw here because the option is marked numeric in the table and IsNumber
    // has already passed. Keep that mark as long as this conversion stands.
    long long n = std::stoll(value);
    if (n < 0 || n > 4) return false;
  }
  // An empty path is let through, as it is the default of both options and thus the way to unset
  // them.
  if ((name == "AuditLog" || name == "AuditLogArchiveDir") && !value.empty() && !IsAbsolutePath(value)) return false;
  return true;
}

// ---- the store ----

bool IsAdministrator(Call& call) { return call.session->administrator; }

// Adds an event to the current log, which is simply the set of events whose log column is NULL;
// RollOver later gives them a log id. Call it with the db of the running Change, so that the event
// is committed or dropped together with the change it describes.
void Audit(sqlite3* db, Call& call, const std::string& action, const std::string& detail) {
  Statement s(db, "INSERT INTO audit_events(repository, log, time, account, action, detail) VALUES(?, NULL, ?, ?, ?, ?)");
  s.Bind(1, call.session->repository).Bind(2, Now()).Bind(3, call.session->accountName).Bind(4, action).Bind(5, detail);
  s.Step();
}

// Lays the stored rows over the defaults, so a row replaces the default of the same name and a row
// with an unknown name is added. The map orders the result by name.
std::map<std::string, std::string> Options(sqlite3* db, int64_t repository) {
  std::map<std::string, std::string> out;
  for (const OptionDefault& d : kOptionDefaults) out[d.name] = d.value;
  Statement s(db, "SELECT name, value FROM repository_options WHERE repository = ?");
  s.Bind(1, repository);
  while (s.Step()) out[s.Text(0)] = s.Text(1);
  return out;
}

// The initial values are what a repository has before its first row in index_settings is written.
struct IndexState {
  bool autoIndex = true;
  bool paused = false;
  // Tells whether the stopwords table counts. It is needed because a stored list may be empty on
  // purpose, which would otherwise look the same as never having set one.
  bool stopwordsSet = false;
};

IndexState ReadIndexState(sqlite3* db, int64_t repository) {
  IndexState state;
  Statement s(db, "SELECT auto_index, paused, stopwords_set FROM index_settings WHERE repository = ?");
  s.Bind(1, repository);
  // Without a row the defaults of IndexState stand, so a repository needs no setup before its
  // first read.
  if (s.Step()) {
    state.autoIndex = s.Int(0) != 0;
    state.paused = s.Int(1) != 0;
    state.stopwordsSet = s.Int(2) != 0;
  }
  return state;
}

// Writes all three settings at once. A caller must therefore start from ReadIndexState and alter
// just its own field; writing a fresh IndexState would, for instance, resume a paused indexer and
// bring back the default stop words.
void WriteIndexState(sqlite3* db, int64_t repository, const IndexState& state) {
  Statement s(db,
              "INSERT INTO index_settings(repository, auto_index, paused, stopwords_set) VALUES(?, ?, ?, ?) "
              "ON CONFLICT(repository) DO UPDATE SET auto_index = excluded.auto_index, paused = excluded.paused, "
              "stopwords_set = excluded.stopwords_set");
  s.Bind(1, repository).Bind(2, state.autoIndex ? 1 : 0).Bind(3, state.paused ? 1 : 0).Bind(4, state.stopwordsSet ? 1 : 0);
  s.Step();
}

// The position column restores the order in which PutStopwords received the words.
std::vector<std::string> Stopwords(sqlite3* db, int64_t repository) {
  if (!ReadIndexState(db, repository).stopwordsSet) return {std::begin(kDefaultStopwords), std::end(kDefaultStopwords)};
  std::vector<std::string> out;
  Statement s(db, "SELECT word FROM stopwords WHERE repository = ? ORDER BY position");
  s.Bind(1, repository);
  while (s.Step()) out.push_back(s.Text(0));
  return out;
}

int64_t QueueLength(sqlite3* db, int64_t repository) {
  Statement s(db, "SELECT count(*) FROM index_queue WHERE repository = ?");
  s.Bind(1, repository);
  s.Step();
  return s.Int(0);
}

// Queues the repository's entries of type -2 that may be indexed. The condition is pasted into the
// SQL as it stands, so pass literals only, beginning with a space and AND, or an empty string.
void Enqueue(sqlite3* db, int64_t repository, const char* condition) {
  std::string sql = "INSERT OR IGNORE INTO index_queue(entry, repository) SELECT id, repository FROM entries "
                    "WHERE repository = ? AND type = -2 AND not_indexable = 0";
  // With " AND indexed = 0" the filter ends in "not_indexable = 0 AND indexed = 0"; the leading
  // space keeps the two parts from running together.
  sql += condition;
  Statement s(db, sql.c_str());
  s.Bind(1, repository);
  s.Step();
}

// Runs a change as one transaction; a refusal (a Reply thrown) rolls back.
template <class Body>
Reply Change(Call& call, Body&& body) {
  // Checked before the database is touched, so a refused caller causes neither a transaction nor
  // an audit event.
  if (!IsAdministrator(call)) return Reply::Error(403, codes::kAccessDenied);
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Transaction t(db);
    Reply r = body(db, call.session->repository);
    // The reply's status decides: 200 and 204 commit, while a 4xx leaves the block without Commit.
    // A body may therefore write first and still refuse afterwards, as PutFlags does when its
    // third id is unknown after two were queued.
    if (r.status < 300) t.Commit();
    return r;
  });
}

// The reading counterpart of Change: no administrator check and no transaction. Both hand the body
// the repository of the session, and each query has to filter by it to stay within that
// repository.
template <class Body>
Reply Look(Call& call, Body&& body) {
  return call.engine.store().WithDatabase([&](sqlite3* db) { return body(db, call.session->repository); });
}

Reply NoContent() {
  Reply r;
  r.status = 204;
  return r;
}

// ---- options ----

PropVal OptionElement(const std::string& name, const std::string& value) {
  PropVal o = TextProperty(L"HV:dboption", value);
  o.AddProperty(TextProperty(L"HV:name", name));
  return o;
}

Reply GetOptions(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) {
    PropVal list = Element(L"HV:dboptions");
    list.children = std::make_shared<PropVal::List>();
    for (const auto& [name, value] : Options(db, repository)) list.AddChild(OptionElement(name, value));
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply GetOption(Call& call) {
  // Relies on the prefix route: the path must begin with these 14 characters, since substr throws
  // when the path is shorter. What remains is the option's name, matched with its case.
  std::string name = call.request.path.substr(std::string("/+HV/dboption/").size());
  return Look(call, [&](sqlite3* db, int64_t repository) {
    auto options = Options(db, repository);
    auto it = options.find(name);
    // An option never set is still found with its default, so 404 is left for names that are
    // neither in the table nor stored.
    if (it == options.end()) return Reply::Error(404, codes::kEntryNotFound);
    return Reply::Xml(200, XmlDocument(OptionElement(it->first, it->second)));
  });
}

Reply SetOption(Call& call) {
  // Another root element counts as no body. TextOf then yields no value, and the request ends with
  // 400 below.
  const PropVal* body = call.xml && call.xml->id == 210109 ? call.xml.get() : nullptr;
  std::optional<std::string> name = TextOf(Child(body, 10001));
  std::optional<std::string> value = TextOf(body);
  // Everything is validated before Change opens its transaction, so a bad value is answered with
  // 400 even before the administrator check in Change.
  if (!name || !value || !Acceptable(*name, *value)) return Reply::Error(400, codes::kOutOfRange);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    Statement s(db,
                "INSERT INTO repository_options(repository, name, value) VALUES(?, ?, ?) "
                "ON CONFLICT(repository, name) DO UPDATE SET value = excluded.value");
    s.Bind(1, repository).Bind(2, *name).Bind(3, *value).Step();
    // The event records which option was written but not its new value.
    Audit(db, call, "option", *name);
    return NoContent();
  });
}

// ---- index configuration, flags and status ----

Reply ConfigurationReply(const IndexState& state) {
  PropVal root = Element(L"HV:index-configuration");
  root.AddChild(BoolProperty(L"HV:auto-index", state.autoIndex));
  return Reply::Xml(200, XmlDocument(root));
}

Reply GetConfiguration(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) { return ConfigurationReply(ReadIndexState(db, repository)); });
}

Reply PutConfiguration(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100832 ? call.xml.get() : nullptr;
  if (body == nullptr) return Reply::Error(400, kBadRequest);
  const PropVal* autoIndex = Child(body, 100282);
  std::optional<bool> value = BoolOf(autoIndex);
  // A missing auto-index element is fine and leaves the setting alone; one that is present but
  // unreadable, such as "yes", is refused.
  if (autoIndex != nullptr && !value) return Reply::Error(400, codes::kOutOfRange);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    IndexState state = ReadIndexState(db, repository);
    // The reset is applied first, so an explicit value in the same request wins: reset together
    // with "F" ends with automatic indexing off. PutStopwords decides the opposite way.
    if (Child(body, 100228) != nullptr) state.autoIndex = true;
    if (value) state.autoIndex = *value;
    WriteIndexState(db, repository, state);
    Audit(db, call, "index-configuration", state.autoIndex ? "auto-index on" : "auto-index off");
    return ConfigurationReply(state);
  });
}

Reply PutFlags(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100871 ? call.xml.get() : nullptr;
  if (body == nullptr) return Reply::Error(400, kBadRequest);
  std::vector<int64_t> ids;
  if (const PropVal* flag = Child(body, 100869); flag != nullptr && flag->children) {
    for (const PropVal& id : *flag->children) {
      if (id.id != 100870) continue;
      // VariantChangeType clears its destination before writing, so the variant has to be
      // initialised. The VT_I8 result owns no memory and needs no clearing afterwards.
      VARIANT wide;
      VariantInit(&wide);
      // The conversion takes ids sent as text or as a narrower integer alike. One that cannot be
      // converted fails the whole request before anything is queued.
      if (FAILED(VariantChangeType(&wide, &id.value, 0, VT_I8))) return Reply::Error(400, kBadRequest);
      ids.push_back(wide.llVal);
    }
  }
  return Change(call, [&](sqlite3* db, int64_t repository) {
    for (int64_t id : ids) {
      // Looking the id up together with the repository makes an entry of another repository count
      // as unknown. The 404 returned from inside the loop also undoes the ids queued before it.
      Statement find(db, "SELECT type FROM entries WHERE id = ? AND repository = ?");
      find.Bind(1, id).Bind(2, repository);
      if (!find.Step()) return Reply::Error(404, codes::kEntryNotFound);
      Statement add(db, "INSERT OR IGNORE INTO index_queue(entry, repository) VALUES(?, ?)");
      add.Bind(1, id).Bind(2, repository).Step();
    }
    // Counts the ids as sent, repeated ones included: 7, 8, 7 is logged as "3 entries". A request
    // without ids succeeds and logs "0 entries".
    Audit(db, call, "index-flag", std::to_string(ids.size()) + " entries");
    PropVal root = Element(L"HV:index-flag-configuration");
    return Reply::Xml(200, XmlDocument(root));
  });
}

// Shared by both GET routes and by PostStatus. The latter calls it inside its transaction, after
// the write, so the reply shows the new state.
Reply StatusReply(sqlite3* db, int64_t repository) {
  IndexState state = ReadIndexState(db, repository);
  PropVal root = Element(L"HV:index-status-info");
  root.AddChild(TextProperty(L"HV:index-status", state.paused ? "paused" : "normal"));
  root.AddChild(Int32Property(L"HV:index-queue-length", static_cast<int32_t>(QueueLength(db, repository))));
  return Reply::Xml(200, XmlDocument(root));
}

Reply GetStatus(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) { return StatusReply(db, repository); });
}

Reply PostStatus(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100837 ? call.xml.get() : nullptr;
  std::optional<std::string> text = TextOf(Child(body, 100210));
  if (!text || (*text != "paused" && *text != "normal")) return Reply::Error(400, codes::kOutOfRange);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    IndexState state = ReadIndexState(db, repository);
    // Changes the stored flag alone; entries already queued stay, and Enqueue does not look at the
    // flag, so the queue can grow during a pause.
    state.paused = *text == "paused";
    WriteIndexState(db, repository, state);
    Audit(db, call, "index-status", *text);
    return StatusReply(db, repository);
  });
}

Reply ClearQueue(Call& call) {
  return Change(call, [&](sqlite3* db, int64_t repository) {
    // Only the queue rows go. The entries keep their indexed flag, so those still at 0 can be
    // queued again with "indexall=0".
    Statement s(db, "DELETE FROM index_queue WHERE repository = ?");
    s.Bind(1, repository).Step();
    Audit(db, call, "index-queue", "cleared");
    return NoContent();
  });
}

Reply Reindex(Call& call) {
  std::optional<std::string> all = Query(call.request, "indexall");
  // The parameter has no default: leaving it out is refused rather than read as one of the two
  // modes.
  if (!all || (*all != "0" && *all != "1")) return Reply::Error(400, kBadRequest);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    Enqueue(db, repository, *all == "1" ? "" : " AND indexed = 0");
    Audit(db, call, "reindex", *all == "1" ? "all" : "not indexed");
    return NoContent();
  });
}

Reply MarkAllNotIndexed(Call& call) {
  std::optional<std::string_view> flag = call.request.Header("X-HV-IsIndexed");
  // Just the first character is examined, so "F", "false" and "0" all pass. The test for empty
  // must come before front(), which is undefined on an empty view.
  if (!flag || flag->empty() || (flag->front() != 'F' && flag->front() != 'f' && flag->front() != '0'))
    return Reply::Error(400, kBadRequest);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    // Clears the flag on every entry of the repository, whatever its type; Enqueue afterwards
    // narrows the queue to indexable entries of type -2.
    Statement s(db, "UPDATE entries SET indexed = 0 WHERE repository = ?");
    s.Bind(1, repository).Step();
    Enqueue(db, repository, "");
    Audit(db, call, "mark-not-indexed", "all");
    return NoContent();
  });
}

// ---- stop words ----

Reply StopwordReply(const std::vector<std::string>& words) {
  PropVal root = Element(L"HV:stopword-configuration");
  PropVal list = Element(L"HV:stopwords");
  // Set even if no word follows, because a stored list can be empty.
  list.children = std::make_shared<PropVal::List>();
  for (const std::string& w : words) list.AddChild(TextProperty(L"HV:stopword", w));
  root.AddChild(std::move(list));
  return Reply::Xml(200, XmlDocument(root));
}

Reply GetStopwords(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) { return StopwordReply(Stopwords(db, repository)); });
}

// Refuses blanks as well as control characters, so each entry is a single word. The cast lets
// through the bytes of UTF-8 letters, which lie above 0x7F.
bool AcceptableWord(const std::string& word) {
  if (word.empty() || word.size() > kMaxWordLength) return false;
  for (char c : word)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  return true;
}

Reply PutStopwords(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100862 ? call.xml.get() : nullptr;
  if (body == nullptr) return Reply::Error(400, kBadRequest);
  // A null list and an empty one mean different things: null leaves the stored words as they are,
  // while an empty list replaces them with none.
  const PropVal* list = Child(body, 100213);
  std::vector<std::string> words;
  if (list != nullptr && list->children) {
    for (const PropVal& w : *list->children) {
      if (w.id != 100833) continue;
      std::optional<std::string> text = TextOf(&w);
      // The size is tested before the word is added, so 10000 words are accepted and the next one
      // refuses the request.
      if (!text || !AcceptableWord(*text) || words.size() >= kMaxStopwords) return Reply::Error(400, codes::kOutOfRange);
      words.push_back(*text);
    }
  }
  bool reset = Child(body, 100863) != nullptr;
  return Change(call, [&](sqlite3* db, int64_t repository) {
    IndexState state = ReadIndexState(db, repository);
    if (list != nullptr) {
      // The new list replaces the old one entirely. The old rows must go first, as positions start
      // again from 0.
      Statement clear(db, "DELETE FROM stopwords WHERE repository = ?");
      clear.Bind(1, repository).Step();
      for (size_t i = 0; i < words.size(); ++i) {
        Statement add(db, "INSERT INTO stopwords(repository, position, word) VALUES(?, ?, ?)");
        add.Bind(1, repository).Bind(2, static_cast<int64_t>(i)).Bind(3, words[i]).Step();
      }
      // Set for an empty list too; otherwise Stopwords would return the defaults instead of no
      // words.
      state.stopwordsSet = true;
    }
    // The default list wins over a list sent in the same request.
    if (reset) state.stopwordsSet = false;
    WriteIndexState(db, repository, state);
    // A reset leaves the stored rows in place, unused, until the next list replaces them; clearing
    // stopwordsSet is enough for Stopwords to return the defaults.
    Audit(db, call, "stopwords", reset ? "reset" : std::to_string(words.size()) + " words");
    return StopwordReply(Stopwords(db, repository));
  });
}

// ---- extensions and the store's description ----

Reply GetExtensions(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) {
    PropVal list = Element(L"HV:col");
    list.children = std::make_shared<PropVal::List>();
    Statement s(db,
                "SELECT DISTINCT lower(substr(name, length(rtrim(name, replace(name, '.', ''))) + 1)) AS ext "
                "FROM entries WHERE repository = ? AND type = -2 AND content IS NOT NULL AND instr(name, '.') > 0 "
                "ORDER BY ext");
    s.Bind(1, repository);
    while (s.Step()) {
      std::string ext = s.Text(0);
      // A name that ends in a dot, such as "notes.", passes the instr filter but has nothing after
      // the dot.
      if (ext.empty()) continue;
      PropVal e = Element(L"HV:extension");
      e.AddChild(TextProperty(L"HV:name", ext));
      list.AddChild(std::move(e));
    }
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply GetSqlDatabase(Call& call) {
  PropVal root = Element(L"HV:sqldatabase");
  // The version comes from the SQLite library in use at run time, which can differ from the header
  // the engine was built with.
  root.AddChild(TextProperty(L"HV:sqldriver", std::string("SQLite ") + sqlite3_libversion()));
  root.AddChild(TextProperty(L"HV:sqlservername", call.engine.store().folder().string()));
  root.AddChild(TextProperty(L"HV:sqldatabasename", "engine.db"));
  root.AddChild(TextProperty(L"HV:sqlusername", ""));
  // No SQL login: the store is reached with the account the engine runs as.
  root.AddChild(BoolProperty(L"HV:sqltrustedauth", true));
  return Reply::Xml(200, XmlDocument(root));
}

// ---- audit logs ----

Reply ListAuditLogs(Call& call) {
  return Look(call, [&](sqlite3* db, int64_t repository) {
    PropVal list = Element(L"HV:col");
    list.children = std::make_shared<PropVal::List>();
    // Each log with the span of its events, their first and last ids and
    // the size of its text (a line: the time's 19 characters, three tabs,
    // the values and a line end).
    Statement s(db,
                "SELECT l.name, min(e.time), max(e.time), min(e.id), max(e.id), "
                "coalesce(sum(24 + length(CAST(e.account AS BLOB)) + length(CAST(e.action AS BLOB)) + "
                "length(CAST(e.detail AS BLOB))), 0), count(e.id), l.created "
                "FROM audit_logs l LEFT JOIN audit_events e ON e.log = l.id "
                "WHERE l.repository = ? GROUP BY l.id ORDER BY l.created, l.id");
    s.Bind(1, repository);
    while (s.Step()) {
      PropVal log = Element(L"HV:auditlog");
      log.AddChild(TextProperty(L"HV:name", s.Text(0)));
      // The left join keeps a log without events as one row of NULLs. count(e.id) is 0 for it,
      // where count(*) would say 1; its creation time then stands in for both dates, and the event
      // ids are left out.
      const bool any = s.Int(6) > 0;
      log.AddChild(DateProperty(L"HV:startdate", any ? s.Int(1) : s.Int(7)));
      log.AddChild(DateProperty(L"HV:enddate", any ? s.Int(2) : s.Int(7)));
      log.AddChild(Int64Property(L"HV:size", s.Int(5)));
      if (any) {
        log.AddChild(Int64Property(L"HV:firstauditevent", s.Int(3)));
        log.AddChild(Int64Property(L"HV:lastauditevent", s.Int(4)));
      }
      list.AddChild(std::move(log));
    }
    return Reply::Xml(200, XmlDocument(list));
  });
}

Reply PurgeAuditLog(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100513 ? call.xml.get() : nullptr;
  std::optional<std::string> name = TextOf(Child(body, 10001));
  if (!name) return Reply::Error(400, kBadRequest);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    Statement s(db, "DELETE FROM audit_logs WHERE repository = ? AND name = ?");
    s.Bind(1, repository).Bind(2, *name).Step();
    // Must be read before Audit runs, because its INSERT would overwrite the count.
    if (sqlite3_changes(db) == 0) return Reply::Error(404, codes::kEntryNotFound);
    Audit(db, call, "audit-purge", *name);
    return NoContent();
  });
}

// Archives by labelling: a new row in audit_logs gets an id, and the events with a NULL log are
// given that id. No event is copied, and a log without events can be archived as well.
Reply RollOver(Call& call) {
  std::optional<std::string> rollover = Query(call.request, "rollover");
  if (!rollover || *rollover != "t") return Reply::Error(400, kBadRequest);
  return Change(call, [&](sqlite3* db, int64_t repository) {
    Statement count(db, "SELECT count(*) FROM audit_logs WHERE repository = ?");
    count.Bind(1, repository).Step();
    // Joins the time in seconds with the number of existing logs plus one. With two logs present
    // at second 1236240249 the name is "audit-1236240249-3", so two rollovers within one second
    // still differ.
    std::string name = "audit-" + std::to_string(Now()) + "-" + std::to_string(count.Int(0) + 1);
    Statement add(db, "INSERT INTO audit_logs(repository, name, created) VALUES(?, ?, ?)");
    add.Bind(1, repository).Bind(2, name).Bind(3, Now()).Step();
    // Has to come right after the insert into audit_logs; any later insert, such as the one in
    // Audit, changes the id returned.
    int64_t log = sqlite3_last_insert_rowid(db);
    Statement move(db, "UPDATE audit_events SET log = ? WHERE repository = ? AND log IS NULL");
    move.Bind(1, log).Bind(2, repository).Step();
    // Comes after the move so that the event has a NULL log and becomes the first of the new
    // current log; before it, the event would be archived with the rest.
    Audit(db, call, "audit-rollover", name);
    return NoContent();
  });
}

// "Thu, 05 Mar 2009 08:04:09 GMT" as seconds since 1970, or nothing.
std::optional<int64_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // Fixes the English day and month names whatever locale the process uses.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // The "GMT" at the end is neither read nor required; timegm takes the fields as UTC, where
  // mktime would apply the local zone. The example gives 1236240249.
  return static_cast<int64_t>(timegm(&tm));
}

// The where text is pasted into the SQL, so pass literals only. It must hold two placeholders when
// from and to are given and none otherwise; both must be given or neither, since to is read
// whenever from is set.
Reply AuditText(sqlite3* db, const std::string& where, int64_t repository, std::optional<int64_t> from,
                std::optional<int64_t> to) {
  std::string sql = "SELECT time, account, action, detail FROM audit_events WHERE repository = ?" + where +
                    " ORDER BY time, id";
  Statement s(db, sql.c_str());
  s.Bind(1, repository);
  if (from) s.Bind(2, *from).Bind(3, *to);
  std::string text;
  while (s.Step()) {
    std::time_t t = static_cast<std::time_t>(s.Int(0));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // ListAuditLogs derives its sizes from this line: 19 characters of time, three tabs and the
    // two of the line end make its constant 24. Change the two together.
    text += std::string(when) + "\t" + s.Text(1) + "\t" + s.Text(2) + "\t" + s.Text(3) + "\r\n";
  }
  Reply r;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Reply ExportAuditLog(Call& call) {
  const std::string& path = call.request.path;
  return Look(call, [&](sqlite3* db, int64_t repository) {
    // The fixed names are tested in the handler itself, since all routes of the export lead here.
    // An archived log of the same name could not be reached, but RollOver's names all begin with
    // "audit-".
    if (path == "/+HV/auditlog/GetCurrent") return AuditText(db, " AND log IS NULL", repository, {}, {});
    if (path == "/+HV/auditlog/DateRange") {
      std::optional<std::string> start = Query(call.request, "startdate"), end = Query(call.request, "enddate");
      std::optional<int64_t> from = start ? ParseHttpDate(*start) : std::nullopt;
      std::optional<int64_t> to = end ? ParseHttpDate(*end) : std::nullopt;
      if (!from || !to) return Reply::Error(400, kBadRequest);
      // Has no condition on the log, so the range spans current and archived events; both ends are
      // included.
      return AuditText(db, " AND time >= ? AND time <= ?", repository, from, to);
    }
    // An archived log, by its name.
    Statement log(db, "SELECT id FROM audit_logs WHERE repository = ? AND name = ?");
    log.Bind(1, repository).Bind(2, Below(call.request, "/+HV/auditlog/"));
    if (!log.Step()) return Reply::Error(404, codes::kEntryNotFound);
    // The id is passed as both bounds, which makes BETWEEN an equality and lets AuditText keep its
    // scheme of two values or none.
    return AuditText(db, " AND log BETWEEN ? AND ?", repository, log.Int(0), log.Int(0));
  });
}

// ---- drives and folders ----

std::vector<fs::path> BrowseRoots(Call& call) {
  std::vector<fs::path> roots = call.engine.options().browseRoots;
  if (roots.empty()) {
    std::optional<std::string> setting = call.engine.store().Meta("browse-roots");
    std::istringstream lines(setting.value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) roots.emplace_back(line);
  }
  // At most the letters C to Z.
  if (roots.size() > 24) roots.resize(24);
  return roots;
}

PropVal NameRow(const std::string& name) {
  PropVal row = Element(L"HV:dir");
  row.AddChild(TextProperty(L"HV:name", name));
  return row;
}

Reply Drives(Call& call) {
  std::optional<std::string> types = Query(call.request, "types");
  if (!types || types->empty() || types->size() > 10 || !IsNumber(*types)) return Reply::Error(400, kBadRequest);
  // The exposed folders are fixed drives (server bit 8).
  bool fixed = (std::stoll(*types) & 8) != 0;
  PropVal list = Element(L"HV:col");
  list.children = std::make_shared<PropVal::List>();
  if (fixed) {
    std::vector<fs::path> roots = BrowseRoots(call);
    for (size_t i = 0; i < roots.size(); ++i) list.AddChild(NameRow(std::string(1, static_cast<char>('C' + i))));
  }
  return Reply::Xml(200, XmlDocument(list));
}

// True when `path` (canonical) is `root` (canonical) or below it.
bool Inside(const fs::path& root, const fs::path& path) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

// Turns a path such as "C:\plans\2024" into a folder below the root with that letter, then lists
// its subfolders. The path is checked twice: by its parts before the disk is asked for it, and
// again after links are resolved.
Reply Directory(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100332 ? call.xml.get() : nullptr;
  std::optional<std::string> parent = TextOf(Child(body, 210325));
  std::optional<std::string> filter = TextOf(Child(body, 210329));
  // The second character must be the colon, so "C:" alone is the shortest path and names the root.
  // The filter is required, and "D" is the one value accepted.
  if (!parent || parent->size() < 2 || (*parent)[1] != ':' || !filter || *filter != "D")
    return Reply::Error(400, kBadRequest);
  std::vector<fs::path> roots = BrowseRoots(call);
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>((*parent)[0])));
  // The letter is the index into the roots: with two folders, C is 0, D is 1 and E is answered
  // with 404. The lower bound is tested first so that the cast never sees a negative number.
  if (letter < 'C' || static_cast<size_t>(letter - 'C') >= roots.size()) return Reply::Error(404, codes::kEntryNotFound);
  std::error_code error;
  fs::path root = fs::canonical(roots[static_cast<size_t>(letter - 'C')], error);
  if (error) return Reply::Error(404, codes::kEntryNotFound);
  fs::path folder = root;
  std::string rest = parent->substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::istringstream parts(rest);
  // Both kinds of slash separate parts by now. "\plans\\2024" yields two empty parts beside the
  // names; they are skipped. No part can contain a slash, so with POSIX paths the append cannot
  // start over from an absolute path.
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Reply::Error(400, kBadRequest);
    folder /= part;
  }
  // Resolves links and fails if the folder does not exist. Inside needs this result and not the
  // folder as typed, since a link's own path lies below the root wherever it points.
  fs::path resolved = fs::canonical(folder, error);
  if (error || !fs::is_directory(resolved, error) || !Inside(root, resolved))
    return Reply::Error(404, codes::kEntryNotFound);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(resolved, error)) {
    // A link that leads out of the exposed folder is not shown.
    std::error_code ignored;
    fs::path target = fs::canonical(e.path(), ignored);
    // The target decides whether the entry is shown, but the listed name is the entry's own: a
    // link "old" to a folder "archive" inside the root appears as "old". A broken link sets its
    // own error code and is dropped without ending the listing.
    if (!ignored && fs::is_directory(target, ignored) && Inside(root, target))
      names.push_back(e.path().filename().string());
  }
  // Set when the folder could not be opened, in which case the loop ran over nothing. Without this
  // test the client would get an empty list and status 200.
  if (error) return Reply::Error(404, codes::kEntryNotFound);
  // Directory iteration has no defined order, so sorting gives the client a stable one; it goes by
  // character values, with "Zeta" before "alpha".
  std::sort(names.begin(), names.end());
  PropVal list = Element(L"HV:col");
  list.children = std::make_shared<PropVal::List>();
  for (const std::string& n : names) list.AddChild(NameRow(n));
  return Reply::Xml(200, XmlDocument(list));
}

}  // namespace

// Routes to handlers built on Change are checked for an administrator twice, here and in Change.
// GetSqlDatabase, ListAuditLogs and ExportAuditLog do not pass through Change, so the access given
// here is what restricts them; keep it when altering their routes.
LOCALENGINE_HANDLERS(admin) {
  router.Add("GET", "/+HV/dboptions", Needs().NoEntryRights(), GetOptions);
  router.Add("POST", "/+HV/dboptions", Access::kAdministrator, SetOption);
  router.AddPrefix("GET", "/+HV/dboption/", Needs().NoEntryRights(), GetOption);
  router.Add("GET", "/+HV/idxconfig", Needs().NoEntryRights(), GetConfiguration);
  router.Add("PUT", "/+HV/idxconfig", Access::kAdministrator, PutConfiguration);
  router.Add("PUT", "/+HV/indexflag", Needs(Access::kAdministrator).XmlBody(kXmlListBodyBytes), PutFlags);
  router.Add("GET", "/+HV/indexstatus", Needs().NoEntryRights(), GetStatus);
  router.Add("POST", "/+HV/indexstatus", Access::kAdministrator, PostStatus);
  router.Add("DELETE", "/+HV/indexstatus", Access::kAdministrator, ClearQueue);
  // Has the same handler as indexstatus, since that reply carries both the state and the queue
  // length.
  router.Add("GET", "/+HV/indexlength", Needs().NoEntryRights(), GetStatus);
  router.Add("POST", "/+HV/index/rep", Access::kAdministrator, Reindex);
  router.Add("XMARKINDEXED", "/+HV/entry/all", Access::kAdministrator, MarkAllNotIndexed);
  router.Add("GET", "/+HV/stopword", Needs().NoEntryRights(), GetStopwords);
  router.Add("PUT", "/+HV/stopword", Needs(Access::kAdministrator).XmlBody(kXmlListBodyBytes), PutStopwords);
  router.Add("GET", "/+HV/sqldatabase", Access::kAdministrator, GetSqlDatabase);
  for (const char* verb : {"GET", "XREPORT"}) {
    router.Add(verb, "/+HV/extensions", Needs().NoEntryRights(), GetExtensions);
    router.Add(verb, "/+HV/drives", Needs().NoEntryRights(), Drives);
    router.Add(verb, "/+HV/dir", Needs().NoEntryRights(), Directory);
  }
  router.Add("GET", "/+HV/auditlog", Access::kAdministrator, ListAuditLogs);
  router.Add("DELETE", "/+HV/auditlog", Access::kAdministrator, PurgeAuditLog);
  router.Add("POST", "/+HV/auditlog", Access::kAdministrator, RollOver);
  // The client names the export's verb "get"; its transport sends verbs in
  // capitals.
  for (const char* verb : {"get", "GET"}) {
    router.Add(verb, "/+HV/auditlog/GetCurrent", Access::kAdministrator, ExportAuditLog);
    router.Add(verb, "/+HV/auditlog/DateRange", Access::kAdministrator, ExportAuditLog);
    router.AddPrefix(verb, "/+HV/auditlog/", Access::kAdministrator, ExportAuditLog);
  }
}

}  // namespace localengine
