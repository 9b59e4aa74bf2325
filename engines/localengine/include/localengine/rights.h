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
// Field lists: one list per template field and the repository's default
// list for fields without one of their own (never written: Everyone every
// right).  Administrators hold every right on everything.
//
// Thread safety: the functions taking a sqlite3* run under the store's
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "localengine/router.h"
#include "wireformat/privileges.h"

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

// The field ACL requests of "/+HV/prop" ("id" = a field's id or "default",
// or a field's name below it): the reply to their "PROPFIND".
Reply FieldAccessControlList(const Call& call);

}  // namespace localengine
