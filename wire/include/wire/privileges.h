// The access-control vocabulary both ends of the wire share: the rights of
// each rights kind, the privilege element that stands for each right, the
// inheritance flags of a scope, and the rights a right takes with it when
// it is granted or revoked.
//
// A right value means different things in different kinds (entry 0,
// volume 1, template field 2, template 3); the four rights from 0x10000 up
// and the two composites belong to every kind.  A composite (OBJECT_READ,
// OBJECT_WRITE) stands for a group of single rights: read from the wire it
// gives those rights (never its own bits, which overlap WRITE_OWNER), and
// a set holding it is written as those rights.
//
// Thread safety: constant tables, reentrant.
#pragma once

#include <cstdint>
#include <vector>

#include "wintypes.h"

namespace repoclient::wireformat {

enum RightsKind : int { kEntryRights = 0, kVolumeRights = 1, kFieldRights = 2, kTemplateRights = 3 };

namespace rights {
inline constexpr uint32_t kDelete = 0x10000, kReadAcl = 0x20000, kWriteAcl = 0x40000, kWriteOwner = 0x80000;
inline constexpr uint32_t kObjectRead = 0x80001, kObjectWrite = 0x80002;
// Entry rights.
inline constexpr uint32_t kBrowse = 1, kRead = 2, kWriteContent = 4, kAddPage = 8, kRename = 16, kRemovePage = 32,
                          kFreeze = 64, kAnnotate = 128, kSeeThroughRedactions = 256, kSeeAnnotations = 512,
                          kSetReviewDate = 1024, kWriteProperties = 2048, kCreateFolder = 4096,
                          kCreateDocument = 8192, kSetEventDate = 16384, kClose = 32768;
// Template-field rights.
inline constexpr uint32_t kFieldRead = 1, kFieldWrite = 2, kFieldWriteOnce = 4, kFieldModify = 8;
// Volume rights.
inline constexpr uint32_t kVolumeRead = 1, kVolumeWrite = 2, kVolumeAppend = 4, kVolumeCreateDocument = 8;
// Template rights.
inline constexpr uint32_t kTemplateRead = 1, kTemplateModify = 2;
}  // namespace rights

// Every single right of a kind, the four common ones included.
uint32_t AllRightsOf(int kind);
// Whether `right` is a composite right.
inline bool IsComposite(uint32_t right) { return right == rights::kObjectRead || right == rights::kObjectWrite; }

// The privilege element (property id) of a right in a kind; 0 when the
// right does not apply to the kind.
ULONG RightToPrivilege(uint32_t right, int kind);
// The rights a privilege element stands for in a kind: its right, or a
// composite's single rights; 0 for an element that is no privilege of the
// kind.  "D:unbind" reads as the delete right.
uint32_t PrivilegeToRights(ULONG privilege, int kind);
// The single rights a right stands for: itself, or a composite's.
uint32_t SingleRightsOf(uint32_t right, int kind);

// The rights a right brings along when granted (first the right itself,
// then the rights it implies, walked to their end), or takes along when
// revoked.  Empty when the right does not apply to the kind.
std::vector<uint32_t> GrantClosure(uint32_t right, int kind);
std::vector<uint32_t> RevokeClosure(uint32_t right, int kind);

// Inheritance flags: object-inherit 1, container-inherit 2,
// no-propagate-inherit 4, inherit-only 8.
inline constexpr uint32_t kObjectInherit = 1, kContainerInherit = 2, kNoPropagate = 4, kInheritOnly = 8;
// The flags a scope is written with (0 for a scope outside 1-9), and the
// scope flags read back stand for (0, SCOPE_NONE, for any other set).
uint32_t ScopeFlags(int scope);
int ScopeOfFlags(uint32_t flags);
// The flag elements of a set of flags, in the order they are written.
std::vector<ULONG> FlagElements(uint32_t flags);
// The flag of a flag element; 0 for another element.
uint32_t FlagOfElement(ULONG element);

}  // namespace repoclient::wireformat
