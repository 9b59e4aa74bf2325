// Access rights in the engine: the access-control lists of entries and of
// template fields, and the rights an account holds through them.
//
// Entry lists.  Each entry may have its own entries (trustee, scope,
// allowed and denied rights) and a mark whether it inherits from its
// folder; an entry never given a list inherits.  The rights of an account
// on an entry are found walking from the entry up towards the root,
// nearest first: at each level the entries that name the account (by its
// SID or its name, ASCII case ignored), "Everyone" (S-1-1-0) or
// "Authenticated Users" (S-1-5-11) and whose scope reaches the entry
// decide each right not decided nearer, deny before allow; the walk stops
// after an entry that does not inherit.  A scope reaches its own entry
// unless it is inherit-only, its folders' descendants with
// container-inherit, their documents and shortcuts with object-inherit,
// and, with no-propagate, the immediate children only.  A root whose list
// was never written holds one entry granting Everyone every right over
// the whole tree, so a new repository is open as it always was until its
// administrator writes the root's list.
//
// Lists of definitions: one list per template field, volume and template,
// and for each kind the repository's default list for those without one
// of their own (never written: Everyone every right).  Reading a volume or
// a template needs its read right, and their listings hold only those the
// caller may read.  Administrators hold every right on
// everything.
//
// Thread safety: the functions taking a sqlite3* run under the store's
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localengine/router.h"
#include "wire/privileges.h"

struct sqlite3;

namespace localengine {

namespace rights = repoclient::wireformat::rights;

// Who a request's rights are found for.
struct Trustee {
  std::string sid;   // upper case
  std::string name;  // the account's; may be empty
  bool administrator = false;
  // The SIDs and names of the groups the account belongs to, directly or
  // through other groups; found on first need (WithGroups).
  mutable std::optional<std::vector<std::string>> groups;
};

Trustee CallerOf(const Call& call);

// Group membership.  An entry of a list names a member of a group when it
// names the group (by its SID or its name, ASCII case ignored); groups may
// hold groups, and a cycle ends the walk.  Fills who.groups when it is not
// filled yet (the account is found by its name).
void WithGroups(sqlite3* db, const Trustee& who);
// The ids of the groups `account` belongs to, directly or not.
std::vector<int64_t> GroupsOf(sqlite3* db, int64_t account);
// Whether the text (SID or name) names one of who's groups; who.groups
// must have been filled.
bool NamesGroupOf(const std::string& trustee, const Trustee& who);
// The entry rights `who` holds on `entry`.
uint32_t EntryRightsOf(sqlite3* db, int64_t entry, const Trustee& who);
// The field rights `who` holds on field `field` of `repository`.
uint32_t FieldRightsOf(sqlite3* db, int64_t repository, int64_t field, const Trustee& who);

// The refusal (403 "Access denied.") of a session request whose caller
// lacks what the route's needs ask on entries; none when the caller holds
// them (the router calls it before the route's interceptors and handler).
std::optional<Reply> EntryRightsRefusal(const Call& call, const EntryNeeds& needs);

// Listings show what their caller may browse.  A listing's statements
// keep the rows its caller holds the browse right on with the SQL
// condition BrowsableChildren gives (or hv_may_browse(e.id), the test of
// one row), so that their counts and windows count only those rows; the
// caller is the one of the BrowsingAs in scope on the thread that steps
// them (no caller: every row).  InstallRightsFunctions puts
// hv_may_browse on a connection.
class BrowsingAs {
 public:
  explicit BrowsingAs(const Trustee& who);
  ~BrowsingAs();
  BrowsingAs(const BrowsingAs&) = delete;
  BrowsingAs& operator=(const BrowsingAs&) = delete;

 private:
  const Trustee* previous_;
};
void InstallRightsFunctions(sqlite3* db);
// The condition (" AND ...", empty for none) on the rows "e" of the
// contents of `folder` that keeps those `who` may browse.
std::string BrowsableChildren(sqlite3* db, int64_t folder, const Trustee& who);

// The browse right of `who` on many entries of many folders (a search's
// results), each as EntryRightsOf gives it: an entry without a list of its
// own holds what the folders above give a child of its kind, decided once
// for each folder and kind, as BrowsableChildren decides it.
class BrowseRights {
 public:
  BrowseRights(sqlite3* db, const Trustee& who) : db_(db), who_(who) {}
  // `ownList`: the entry's list was written (it has a row in entry_acls).
  bool MayBrowse(int64_t entry, int64_t parent, int type, bool ownList);

 private:
  sqlite3* db_;
  const Trustee& who_;
  std::map<std::pair<int64_t, bool>, bool> children_;  // (folder, container) -> browse
};

// The rights of `who` on the entries of a tree walked from its top down (a
// delete's, a copy's), each as EntryRightsOf gives it: what a folder passes
// on to its contents is found once for the folder, so that an entry costs
// its own list and not the walk up to the root.
class TreeRights {
 public:
  TreeRights(sqlite3* db, const Trustee& who);
  uint32_t Of(int64_t entry);

 private:
  struct Decision {
    uint32_t decided = 0, allowed = 0;
  };
  // What folder passes on, for a container and for a document: to its
  // contents (near) and to the entries further below (far).
  struct Passed {
    Decision near[2], far[2];
  };
  const Passed& PassedBy(int64_t folder);
  sqlite3* db_;
  const Trustee& who_;
  std::map<int64_t, Passed> folders_;
};

// The browse right as it stands on an entry now, kept to be decided later
// for any account (an activity's row, a change's notice, read after the
// entry moved or went to the recycle bin): the list entries that decide
// browsing there, nearest first, as text; empty for an entry that is not
// there (which grants nobody).
// `asIn`: as if the entry stood in that folder (where a moved entry was).
std::string BrowseChainOf(sqlite3* db, int64_t entry, std::optional<int64_t> asIn = std::nullopt);
// Whether a chain BrowseChainOf gave lets `who` browse.
bool ChainLetsBrowse(sqlite3* db, const std::string& chain, const Trustee& who);

// The rights `who` holds on a definition of `kind` (rights::kind: field,
// volume or template) of `repository`; object 0: its default list.
uint32_t DefinitionRightsOf(sqlite3* db, int kind, int64_t repository, int64_t object, const Trustee& who);

// The lists of definitions at "/+HV/prop" (fields), "/+HV/vol" (volumes)
// and "/+HV/pset" (templates), each addressed by "id" = its id or
// "default", or by its name below the path: the reply to their
// "PROPFIND" (the list, or the caller's rights).
Reply DefinitionAccessControlList(const Call& call);
// Their "ACL" (the caller needs the list's write-acl right) and
// "XCALCACCESS" (a named trustee's rights, for a caller with its read-acl
// right).
Reply WriteDefinitionAcl(Call& call);
Reply DefinitionTrusteePrivileges(Call& call);
// The refusal of a request that reads one definition of `kind` (its id
// or name in the path) when the caller lacks `read` on it.
std::optional<Reply> DefinitionReadRefusal(Call& call, int kind, uint32_t read);

}  // namespace localengine
