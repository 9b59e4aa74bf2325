// The activity log, read page by page:
//
//   XREPORT (or GET) /hv/+HV/actlog?order=asc|desc[&uuid=<entry GUID>]
//        &maxresults=<n>&minasn=<asn> | &maxasn=<asn> | &asn=<asn>
//
// answers an HV:activities list of at most n (1 to 100) HV:activity rows in
// the order asked, from minasn up (ascending) or maxasn down (descending),
// both inclusive, or the one row asn.  A uuid keeps the rows about that
// entry (either entry of a copy or move).  Each row carries HV:asn,
// HV:event and HV:sid, and the kind's data: HV:enschange for a creation,
// deletion or copy, HV:oldens and HV:newens for a move.
//
// Administrators read every row; anyone else the rows they caused and those
// about entries they could browse when the change happened, at each place
// the row names (both entries of a copy, a move's old and new place): a
// row's paths may name what the reader was never shown.  Who could browse
// is kept with the row, so a deleted entry (in the recycle bin or purged)
// decides as it stood then; an entry still in the tree must also be the
// reader's to browse now (a list may have shut the reader out since).  A
// row of an older engine, kept without it, is shown only for an entry
// still in the tree.
#include <sqlite3.h>

#include "../reply_trees.h"
#include "../request_values.h"
#include "../sqlite_statement.h"
#include "audit_trail.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"
#include "wire/http_url.h"

namespace localengine {

namespace {

using repoclient::PropVal;

constexpr int64_t kPageRows = 100;
constexpr ULONG kPath = 100795, kSrcPath = 100781, kDestPath = 100783;

// A path value ("\\A\\B"): written in the URL form the client reads paths in.
PropVal PathValue(ULONG id, const std::string& path) {
  return PropVal(id, repoclient::HttpUrlEntryPath(Wide(path).c_str()));
}

PropVal EntryPart(const wchar_t* element, Statement& s, int at) {
  // Columns from `at`: guid, entry, path, parent_guid, parent.
  PropVal part = Element(element);
  part.AddChild(PathValue(kPath, s.Text(at + 2)));
  part.AddChild(TextProperty(L"HV:uuid", s.Text(at)));
  part.AddChild(Int32Property(L"HV:tocid", static_cast<int32_t>(s.Int(at + 1))));
  part.AddChild(TextProperty(L"HV:parentuuid", s.Text(at + 3)));
  part.AddChild(Int32Property(L"HV:parentid", static_cast<int32_t>(s.Int(at + 4))));
  return part;
}

// Columns: 0 asn, 1 event, 2 sid, 3 etype, 4-8 the entry, 9-13 the second
// entry, 14 target_guid, 15 target, 16-17 who could browse the entries.
constexpr const char* kColumns =
    "SELECT asn, event, sid, etype, guid, entry, path, parent_guid, parent, guid2, entry2, path2, parent_guid2, "
    "parent2, target_guid, target, browse, browse2 FROM activities ";

PropVal ActivityRow(Statement& s) {
  PropVal row = Element(L"HV:activity");
  row.AddChild(Int64Property(L"HV:asn", s.Int(0)));
  const int event = static_cast<int>(s.Int(1));
  row.AddChild(Int32Property(L"HV:event", event));
  row.AddChild(TextProperty(L"HV:sid", s.Text(2)));
  const int32_t type = static_cast<int32_t>(s.Int(3));
  if (event == activity::kMoveEntry) {
    PropVal before = EntryPart(L"HV:oldens", s, 4);
    before.AddChild(Int32Property(L"HV:etype", type));
    row.AddChild(std::move(before));
    row.AddChild(EntryPart(L"HV:newens", s, 9));
    return row;
  }
  PropVal change = Element(L"HV:enschange");
  if (event == activity::kCopyEntry) {
    change.AddChild(PathValue(kSrcPath, s.Text(6)));
    change.AddChild(PathValue(kDestPath, s.Text(11)));
    change.AddChild(TextProperty(L"HV:srcuuid", s.Text(4)));
    change.AddChild(Int32Property(L"HV:srcid", static_cast<int32_t>(s.Int(5))));
    change.AddChild(TextProperty(L"HV:destuuid", s.Text(9)));
    change.AddChild(Int32Property(L"HV:destid", static_cast<int32_t>(s.Int(10))));
    change.AddChild(TextProperty(L"HV:destparentuuid", s.Text(12)));
    change.AddChild(Int32Property(L"HV:destparentid", static_cast<int32_t>(s.Int(13))));
  } else {
    change = EntryPart(L"HV:enschange", s, 4);
    if (!s.IsNull(15)) {
      change.AddChild(TextProperty(L"HV:targetuuid", s.Text(14)));
      change.AddChild(Int32Property(L"HV:targetid", static_cast<int32_t>(s.Int(15))));
    }
  }
  change.AddChild(Int32Property(L"HV:etype", type));
  row.AddChild(std::move(change));
  return row;
}

// Whether the entry is in the repository's tree (not purged, not in the
// recycle bin).
bool IsInTree(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT 1 FROM entries WHERE id = ? AND id NOT IN (SELECT entry FROM recycled_entries)");
  s.Bind(1, entry);
  return s.Step();
}

// A GUID text as the store keeps it: lower case, no braces.
std::string StoredGuid(std::string text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Reply ReadLog(Call& call) {
  const std::optional<std::string> order = Query(call.request, "order");
  const bool ascending = order.value_or("asc") != "desc";
  if (order && *order != "asc" && *order != "desc") return Reply::Error(400, codes::kInvalidOperation);
  std::optional<int64_t> rows = Number(Query(call.request, "maxresults").value_or("100"));
  if (!rows || *rows < 1) return Reply::Error(400, codes::kInvalidOperation);
  rows = std::min(*rows, kPageRows);
  std::optional<int64_t> single, from;
  if (std::optional<std::string> asn = Query(call.request, "asn")) {
    single = SignedNumber(*asn);
    if (!single) return Reply::Error(400, codes::kInvalidOperation);
  } else {
    std::optional<std::string> bound = Query(call.request, ascending ? "minasn" : "maxasn");
    from = bound ? SignedNumber(*bound) : std::optional<int64_t>(ascending ? 0 : INT64_MAX);
    if (!from) return Reply::Error(400, codes::kInvalidOperation);
  }
  const std::optional<std::string> uuid = Query(call.request, "uuid");
  return call.engine.store().WithDatabase([&](sqlite3* db) {
    std::string sql = std::string(kColumns) + "WHERE repository = ?";
    if (single) sql += " AND asn = ?";
    else sql += ascending ? " AND asn >= ?" : " AND asn <= ?";
    if (uuid) sql += " AND (guid = ? OR guid2 = ?)";
    sql += ascending ? " ORDER BY asn" : " ORDER BY asn DESC";
    Statement s(db, sql.c_str());
    s.Bind(1, call.session->repository).Bind(2, single ? *single : *from);
    if (uuid) s.Bind(3, StoredGuid(*uuid)).Bind(4, StoredGuid(*uuid));
    const std::string own = call.engine.AccountSid(call.session->account);
    const Trustee caller = CallerOf(call);
    // Whether the caller could browse the entry of columns `id` and
    // `chain` when the row was written, and may browse it now while it is
    // still in the tree.
    auto couldBrowse = [&](int id, int chain) {
      const int64_t entry = s.Int(id);
      const bool inTree = entry != 0 && IsInTree(db, entry);
      if (inTree && (EntryRightsOf(db, entry, caller) & rights::kBrowse) == 0) return false;
      if (!s.IsNull(chain)) return ChainLetsBrowse(db, s.Text(chain), caller);
      return inTree;
    };
    PropVal list = Element(L"HV:activities");
    list.children = std::make_shared<PropVal::List>();
    int64_t taken = 0;
    while (taken < *rows && s.Step()) {
      if (!call.session->administrator && s.Text(2) != own &&
          !(couldBrowse(5, 16) && (s.IsNull(10) || couldBrowse(10, 17))))
        continue;
      list.AddChild(ActivityRow(s));
      ++taken;
    }
    return Reply::Xml(200, XmlDocument(list));
  });
}

}  // namespace

LOCALENGINE_HANDLERS(activities) {
  router.Add("XREPORT", "/+HV/actlog", Access::kSession, ReadLog);
  router.Add("GET", "/+HV/actlog", Access::kSession, ReadLog);
}

}  // namespace localengine
