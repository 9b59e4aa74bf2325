/*
 * Translates access rights to and from numeric privilege elements, separately for each kind of
 * object, and inheritance scopes to and from flags. Everything is driven by constant tables
 * scanned from the top, where the first matching row wins and no match gives 0 or an empty list.
 * Granting or revoking one right can take others along: the closure functions check that the right
 * exists for the kind, then follow the grant or revoke rows recursively. Reading a privilege uses
 * the grant closure too, to break a composite right into single bits.
 */
#include "wire/privileges.h"

#include <algorithm>
#include <initializer_list>

namespace repoclient::wireformat {

namespace {

using namespace rights;

constexpr int kAllKinds = -1;

// Neither number means anything without the kind: element 100350 is kWriteContent for entries, 2
// for volumes and kFieldWrite for fields.
struct PrivilegeRow {
  int kind;  // kAllKinds: every kind
  uint32_t right;
  ULONG element;
};

// "D:unbind" (100349) is read as the delete right too (PrivilegeToRights).
constexpr PrivilegeRow kPrivileges[] = {
    {kAllKinds, kDelete, 100345},       {kAllKinds, kReadAcl, 100354},
    {kAllKinds, kWriteAcl, 100353},     {kAllKinds, kWriteOwner, 210054},
    {kAllKinds, kObjectRead, 210047},   {kAllKinds, kObjectWrite, 100344},
    {kEntryRights, kBrowse, 100339},    {kEntryRights, kRead, 100341},
    {kEntryRights, kWriteContent, 100350}, {kEntryRights, kAddPage, 210044},
    {kEntryRights, kRename, 100421},    {kEntryRights, kRemovePage, 210045},
    {kEntryRights, kFreeze, 210046},    {kEntryRights, kAnnotate, 100357},
    {kEntryRights, kSeeThroughRedactions, 210060}, {kEntryRights, kSeeAnnotations, 100425},
    {kEntryRights, kSetReviewDate, 210048}, {kEntryRights, kWriteProperties, 100352},
    {kEntryRights, kCreateFolder, 100348}, {kEntryRights, kCreateDocument, 100347},
    {kEntryRights, kSetEventDate, 210164}, {kEntryRights, kClose, 100424},
    {kVolumeRights, 1, 100341},         {kVolumeRights, 2, 100350},
    {kVolumeRights, 4, 100351},         {kVolumeRights, 8, 100347},
    {kFieldRights, kFieldRead, 100341}, {kFieldRights, kFieldWrite, 100350},
    {kFieldRights, kFieldWriteOnce, 100428}, {kFieldRights, kFieldModify, 210055},
    {kTemplateRights, 1, 100341},       {kTemplateRights, 2, 210055},
};
constexpr ULONG kUnbind = 100349;

// Shared rows apply only to kinds from kEntryRights to kTemplateRights, so a kind above that range
// does not pick up rights such as kDelete by accident.
bool InKind(const PrivilegeRow& row, int kind) {
  return row.kind == kind || (row.kind == kAllKinds && kind >= kEntryRights && kind <= kTemplateRights);
}

// An initializer_list only points at its elements. They live as long as the constant table whose
// braces created them, so rows belong in such a table and are not to be assembled at run time.
struct ClosureRow {
  int kind;
  std::initializer_list<uint32_t> rights;  // the rows' rights
  std::initializer_list<uint32_t> along;   // what each takes along, in order
};

// Rows name direct consequences only; Walk finds the rest. For volumes, 2 brings 4 and 1, and 1
// brings kReadAcl, so granting 2 yields 2, 4, 1, kReadAcl.
const ClosureRow kGrantRows[] = {
    {kAllKinds, {kWriteAcl}, {kReadAcl}},
    {kEntryRights, {kWriteContent, kAddPage, kRemovePage, kSeeAnnotations, kWriteProperties}, {kRead}},
    {kEntryRights, {kAnnotate, kSeeThroughRedactions}, {kSeeAnnotations}},
    {kEntryRights, {kObjectRead}, {kRead, kSeeAnnotations}},
    {kEntryRights, {kObjectWrite}, {kObjectRead, kWriteContent, kAnnotate, kWriteProperties, kCreateFolder, kCreateDocument}},
    {kVolumeRights, {1}, {kReadAcl}},
    {kVolumeRights, {2}, {4, 1}},
    {kVolumeRights, {4, kObjectRead}, {1}},
    {kVolumeRights, {kObjectWrite}, {2, 1}},
    {kFieldRights, {kFieldRead}, {kReadAcl}},
    {kFieldRights, {kFieldWrite, kFieldWriteOnce, kObjectRead, kObjectWrite}, {kFieldRead}},
    {kTemplateRights, {1}, {kReadAcl}},
    {kTemplateRights, {2, kObjectRead}, {1}},
    {kTemplateRights, {kObjectWrite}, {2, 1}},
};

// Works in the opposite direction: losing a right also removes those that depend on it. For
// fields, kFieldRead takes kFieldWriteOnce, which takes kFieldWrite. This table is kept by hand,
// so a new grant row does not change it.
const ClosureRow kRevokeRows[] = {
    {kAllKinds, {kReadAcl}, {kWriteAcl}},
    {kEntryRights, {kObjectRead}, {kObjectWrite}},
    {kEntryRights, {kRead}, {kWriteContent, kAddPage, kRemovePage, kSeeAnnotations, kWriteProperties}},
    {kEntryRights, {kSeeAnnotations}, {kAnnotate, kSeeThroughRedactions}},
    {kEntryRights, {kObjectWrite},
     {kWriteContent, kAddPage, kRemovePage, kSeeAnnotations, kWriteProperties, kCreateFolder, kCreateDocument}},
    {kVolumeRights, {2}, {8}},
    {kVolumeRights, {kObjectRead}, {1, 2}},
    {kVolumeRights, {kObjectWrite}, {2}},
    {kFieldRights, {kObjectRead}, {kFieldRead, kFieldWrite, kFieldWriteOnce}},
    {kFieldRights, {kObjectWrite}, {kFieldWrite, kFieldWriteOnce}},
    {kFieldRights, {kFieldRead}, {kFieldWriteOnce}},
    {kFieldRights, {kFieldWriteOnce}, {kFieldWrite}},
    {kTemplateRights, {kObjectRead}, {1, 2}},
    {kTemplateRights, {kObjectWrite}, {2}},
};

// The walk stops growing at this depth (no row set comes near it).
constexpr int kMaxDepth = 100;

// Depth-first, adding each right before those it brings, so the order of the rows shapes the
// result. A right already in the list is not added again, but its rows are still followed. New
// rows must therefore not form a cycle: the depth limit bounds one path, not the number of
// branches.
template <size_t N>
void Walk(const ClosureRow (&rows)[N], uint32_t right, int kind, int depth, std::vector<uint32_t>& out) {
  if (depth > kMaxDepth) return;
  if (std::find(out.begin(), out.end(), right) == out.end()) out.push_back(right);
  for (const ClosureRow& row : rows) {
    if (row.kind != kind && row.kind != kAllKinds) continue;
    if (std::find(row.rights.begin(), row.rights.end(), right) == row.rights.end()) continue;
    for (uint32_t along : row.along) Walk(rows, along, kind, depth + 1, out);
  }
}

struct ScopeRow {
  int scope;
  uint32_t flags;
};
// Matched as whole combinations by ScopeOfFlags, so each set of flags may appear only once. A set
// without a row, such as kInheritOnly alone, gives scope 0, as does no flags at all.
constexpr ScopeRow kScopes[] = {
    {1, kNoPropagate},
    {2, kContainerInherit},
    {3, kContainerInherit | kObjectInherit},
    {4, kContainerInherit | kInheritOnly | kObjectInherit},
    {5, kContainerInherit | kInheritOnly},
    {6, kInheritOnly | kObjectInherit},
    {7, kNoPropagate | kContainerInherit | kObjectInherit},
    {8, kNoPropagate | kContainerInherit | kInheritOnly | kObjectInherit},
    {9, kNoPropagate | kInheritOnly | kObjectInherit},
};

struct FlagRow {
  uint32_t flag;
  ULONG element;
};
// In the order they are written.
constexpr FlagRow kFlags[] = {
    {kNoPropagate, 210049}, {kContainerInherit, 210050}, {kInheritOnly, 210051}, {kObjectInherit, 210053}};

}  // namespace

// Composite rights are left out, so the mask holds single rights only.
uint32_t AllRightsOf(int kind) {
  uint32_t all = 0;
  for (const PrivilegeRow& row : kPrivileges)
    if (InKind(row, kind) && !IsComposite(row.right)) all |= row.right;
  return all;
}

// Compares the whole value rather than testing bits, so a mask of several rights finds no row. The
// closures and SingleRightsOf use the 0 result to reject a right the kind does not have.
ULONG RightToPrivilege(uint32_t right, int kind) {
  for (const PrivilegeRow& row : kPrivileges)
    if (row.right == right && InKind(row, kind)) return row.element;
  return 0;
}

uint32_t SingleRightsOf(uint32_t right, int kind) {
  if (RightToPrivilege(right, kind) == 0) return 0;
  if (!IsComposite(right)) return right;
  uint32_t mask = 0;
  // The closure starts with the composite itself, which the filter drops. With kObjectRead
  // composite, the volume closure kObjectRead, 1, kReadAcl becomes 1 | kReadAcl.
  for (uint32_t r : GrantClosure(right, kind))
    if (!IsComposite(r)) mask |= r;
  return mask;
}

uint32_t PrivilegeToRights(ULONG privilege, int kind) {
  // This element has no table row, so it needs its own test before the scan. Writing kDelete back
  // gives 100345, not 100349.
  if (privilege == kUnbind && kind >= kEntryRights && kind <= kTemplateRights) return kDelete;
  for (const PrivilegeRow& row : kPrivileges)
    if (row.element == privilege && InKind(row, kind)) return SingleRightsOf(row.right, kind);
  return 0;
}

// The right itself comes first in the result; an empty list means the kind has no such right.
std::vector<uint32_t> GrantClosure(uint32_t right, int kind) {
  std::vector<uint32_t> out;
  if (RightToPrivilege(right, kind) != 0) Walk(kGrantRows, right, kind, 0, out);
  return out;
}

std::vector<uint32_t> RevokeClosure(uint32_t right, int kind) {
  std::vector<uint32_t> out;
  if (RightToPrivilege(right, kind) != 0) Walk(kRevokeRows, right, kind, 0, out);
  return out;
}

uint32_t ScopeFlags(int scope) {
  for (const ScopeRow& row : kScopes)
    if (row.scope == scope) return row.flags;
  return 0;
}

int ScopeOfFlags(uint32_t flags) {
  for (const ScopeRow& row : kScopes)
    if (row.flags == flags) return row.scope;
  return 0;
}

// The output follows the table, not the bit values: kContainerInherit | kObjectInherit gives
// 210050, then 210053. Bits without a row are dropped silently.
std::vector<ULONG> FlagElements(uint32_t flags) {
  std::vector<ULONG> out;
  for (const FlagRow& row : kFlags)
    if (flags & row.flag) out.push_back(row.element);
  return out;
}

// An unknown element gives 0, which changes nothing when combined into a mask with OR.
uint32_t FlagOfElement(ULONG element) {
  for (const FlagRow& row : kFlags)
    if (row.element == element) return row.flag;
  return 0;
}

}  // namespace repoclient::wireformat
