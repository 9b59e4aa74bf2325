// Audited events: the trail every audited change writes (audit_trail.h),
// and the events a client reports itself:
//
//   POST /hv/+HV/auditreason?id=<reason>   an HV:auditreason body with
//        HV:tocid (the entry), HV:aetype (the event) and optionally
//        HV:commenttext, HV:pagerange, HV:export-watermark and HV:type;
//        recorded like the engine's own events, by the caller's audit
//        mask.  The entry must be one the caller may read.
#include <sqlite3.h>

#include "../request_parts.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "audit_trail.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

namespace {

using repoclient::PropVal;

// The classes' success bits.
constexpr uint32_t kSession = 0x1, kPrivileged = 0x100, kObject = 0x400, kMetadata = 0x1000, kView = 0x400000,
                   kExport = 0x1000000, kRecordsManagement = 0x4000;
// The records-management events: the vocabulary's changes (transfers,
// schedules, cutoff criteria, events, cycles, locations, file plans) and the
// steps of record folders (event dates, cutoffs, freezes, closing, final
// disposition, transfers, triggers, reviews).
constexpr int kFirstRecordsEvent = 65, kLastRecordsEvent = 93;

uint32_t EffectiveAuditMask(sqlite3* db, int64_t account) {
  uint32_t mask = 0;
  std::vector<int64_t> owners = GroupsOf(db, account);
  owners.push_back(account);
  for (int64_t owner : owners) {
    Statement s(db, "SELECT audit_mask FROM trustee_settings WHERE account = ?");
    s.Bind(1, owner);
    if (s.Step()) mask |= static_cast<uint32_t>(s.Int(0));
    // The Windows accounts that stand for the trustee audit for it too.
    Statement linked(db,
                     "SELECT d.audit_mask FROM linked_accounts l JOIN domain_accounts d ON d.sid = l.sid "
                     "WHERE l.account = ?");
    linked.Bind(1, owner);
    while (linked.Step()) mask |= static_cast<uint32_t>(linked.Int(0));
  }
  return mask;
}

// A value written into the log's line: its tabs and line ends would split
// the line, so they become spaces.
std::string LineSafe(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

uint32_t AuditClassOf(int event) {
  using namespace audit_event;
  switch (event) {
    case kLogon:
      return kSession;
    case kCreateFolder:
    case kCreateDocument:
    case kCreateShortcut:
    case kDeleteEntry:
    case kMoveEntry:
    case kCopyEntry:
    case kWriteFile:
      return kObject;
    case kSetProperties:
      return kMetadata;
    case kWriteEntryRights:
      return kPrivileged;
    case kViewDocument:
      return kView;
    case kExportDocument:
    case kPrintDocument:
      return kExport;
    default:
      return event >= kFirstRecordsEvent && event <= kLastRecordsEvent ? kRecordsManagement : 0;
  }
}

void RecordAuditEvent(sqlite3* db, const Session& session, int event, int64_t entry, const std::string& detail) {
  uint32_t bit = AuditClassOf(event);
  if (bit == 0 || (EffectiveAuditMask(db, session.account) & bit) == 0) return;
  std::string text = entry != 0 ? "entry=" + std::to_string(entry) : std::string();
  if (!detail.empty()) text += (text.empty() ? "" : " ") + LineSafe(detail);
  Statement s(db, "INSERT INTO audit_events(repository, log, time, account, action, detail) VALUES(?, NULL, ?, ?, ?, ?)");
  s.Bind(1, session.repository).Bind(2, UnixSeconds()).Bind(3, LineSafe(session.accountName));
  s.Bind(4, std::to_string(event)).Bind(5, text).Step();
}

void RecordAuditEvent(Engine& engine, const Session& session, int event) {
  engine.store().WithDatabase([&](sqlite3* db) {
    Transaction t(db);
    RecordAuditEvent(db, session, event, 0);
    t.Commit();
  });
}

std::optional<ActivityEntry> ActivityEntryOf(sqlite3* db, int64_t repository, int64_t id) {
  Statement s(db,
              "SELECT e.guid, e.type, ifnull(e.parent, 0), ifnull(p.guid, ''), ifnull(e.link_to, 0), "
              "ifnull(t.guid, '') FROM entries e LEFT JOIN entries p ON p.id = e.parent "
              "LEFT JOIN entries t ON t.id = e.link_to WHERE e.id = ? AND e.repository = ?");
  s.Bind(1, id).Bind(2, repository);
  if (!s.Step()) return std::nullopt;
  ActivityEntry entry;
  entry.id = id;
  entry.guid = s.Text(0);
  entry.type = static_cast<int>(s.Int(1));
  entry.parent = s.Int(2);
  entry.parentGuid = s.Text(3);
  entry.target = s.Int(4);
  entry.targetGuid = s.Text(5);
  entry.path = EntryPathOf(db, repository, id);
  for (char& c : entry.path)
    if (c == '/') c = '\\';
  entry.browse = BrowseChainOf(db, id);
  return entry;
}

int64_t RecordActivity(sqlite3* db, Call& call, int kind, int64_t entry, const std::optional<ActivityEntry>& before) {
  const int64_t repository = call.session->repository;
  std::optional<ActivityEntry> now = ActivityEntryOf(db, repository, entry);
  if (!now) return 0;
  const bool pair = kind == activity::kCopyEntry || kind == activity::kMoveEntry;
  if (pair && !before) return 0;
  const ActivityEntry& first = pair ? *before : *now;
  Statement s(db,
              "INSERT INTO activities(repository, event, time, sid, etype, guid, entry, path, parent_guid, parent, "
              "guid2, entry2, path2, parent_guid2, parent2, target_guid, target, browse, browse2) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(1, repository).Bind(2, kind).Bind(3, UnixSeconds()).Bind(4, call.engine.AccountSid(call.session->account));
  s.Bind(5, first.type).Bind(6, first.guid).Bind(7, first.id).Bind(8, first.path).Bind(9, first.parentGuid);
  s.Bind(10, first.parent);
  if (pair) {
    s.Bind(11, now->guid).Bind(12, now->id).Bind(13, now->path).Bind(14, now->parentGuid).Bind(15, now->parent);
  } else {
    for (int i = 11; i <= 15; ++i) s.BindNull(i);
  }
  if (first.target != 0) {
    s.Bind(16, first.targetGuid).Bind(17, first.target);
  } else {
    s.BindNull(16).BindNull(17);
  }
  s.Bind(18, first.browse);
  if (pair) {
    s.Bind(19, now->browse);
  } else {
    s.BindNull(19);
  }
  s.Step();
  return sqlite3_last_insert_rowid(db);
}

namespace {

Reply ReportEvent(Call& call) {
  const PropVal* body = call.xml && call.xml->id == 100511 ? call.xml.get() : nullptr;
  std::optional<int64_t> entry = IntegerOf(Child(body, 100441));
  std::optional<int64_t> event = IntegerOf(Child(body, 100200));
  std::optional<int64_t> reason = Number(std::string(Query(call.request, "id").value_or("0")));
  if (!entry || !event || !reason || *event < 1 || *event > INT32_MAX) return Reply::Error(400, codes::kInvalidOperation);
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    Statement found(db, "SELECT 1 FROM entries WHERE id = ? AND repository = ?");
    found.Bind(1, *entry).Bind(2, call.session->repository);
    if (!found.Step() || (EntryRightsOf(db, *entry, CallerOf(call)) & rights::kRead) == 0)
      return Reply::Error(404, codes::kEntryNotFound);
    std::string detail = "reason=" + std::to_string(*reason);
    for (auto [id, name] : {std::pair<ULONG, const char*>{210315, "pages"}, {100776, "format"},
                            {210317, "watermark"}, {100170, "comment"}})
      if (std::optional<std::string> v = TextOf(Child(body, id))) detail += std::string(" ") + name + "=" + *v;
    Transaction t(db);
    RecordAuditEvent(db, *call.session, static_cast<int>(*event), *entry, detail);
    t.Commit();
    return Reply();
  });
}

}  // namespace

LOCALENGINE_HANDLERS(audit) { router.Add("POST", "/+HV/auditreason", Needs().NoEntryRights(), ReportEvent); }

}  // namespace localengine
