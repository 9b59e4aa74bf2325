// Group membership as the rights checks see it (rights.h): the groups an
// account belongs to, walked through the groups that hold groups.
#include <sqlite3.h>

#include "localengine/rights.h"
#include "localengine/store.h"
#include "sqlite_statement.h"

namespace localengine {
namespace {

bool SameAsciiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'a' && x <= 'z' ? x - 32 : x) != (y >= 'a' && y <= 'z' ? y - 32 : y)) return false;
  }
  return true;
}

}  // namespace

std::vector<int64_t> GroupsOf(sqlite3* db, int64_t account) {
  // UNION (not UNION ALL) keeps each group once, so a cycle of groups
  // holding each other ends.
  Statement s(db,
              "WITH RECURSIVE held(id) AS (SELECT grp FROM group_members WHERE member = ?1 "
              "UNION SELECT m.grp FROM group_members m JOIN held ON m.member = held.id) "
              "SELECT id FROM held WHERE id <> ?1 ORDER BY id");
  s.Bind(1, account);
  std::vector<int64_t> out;
  while (s.Step()) out.push_back(s.Int(0));
  return out;
}

void WithGroups(sqlite3* db, const Trustee& who) {
  if (who.groups) return;
  std::vector<std::string> names;
  if (!who.name.empty()) {
    Statement account(db, "SELECT id FROM accounts WHERE name = ? AND is_group = 0");
    account.Bind(1, who.name);
    if (account.Step()) {
      const int64_t id = account.Int(0);
      Statement authority(db, "SELECT value FROM meta WHERE key = 'sid-authority'");
      const std::string numbers = authority.Step() ? authority.Text(0) : std::string("0-0-0");
      for (int64_t group : GroupsOf(db, id)) {
        Statement name(db, "SELECT name FROM accounts WHERE id = ?");
        name.Bind(1, group);
        if (name.Step()) names.push_back(name.Text(0));
        // The group's SID, of the same form as every account's (Engine::AccountSid).
        names.push_back(AccountSidText(numbers, group));
      }
    }
  }
  who.groups = std::move(names);
}

bool NamesGroupOf(const std::string& trustee, const Trustee& who) {
  if (!who.groups) return false;
  for (const std::string& group : *who.groups)
    if (SameAsciiText(group, trustee)) return true;
  return false;
}

}  // namespace localengine
