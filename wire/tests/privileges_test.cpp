/*
 * Checks the mapping between right bits and the numeric privilege elements of the wire, for
 * entries, volumes, fields and templates. The kind takes part in each lookup, as the same bit can
 * have another element, or none, under another kind. Further tests cover composite rights, the
 * rights that a grant or revoke brings along, and the inheritance scopes with their flag bits.
 */
#include "wire/privileges.h"

#include <gtest/gtest.h>

namespace repoclient::wireformat {
namespace {

using namespace rights;

// Zero is the answer for a bit the kind lacks, for an unknown kind (7) and for two bits at once
// (3).
TEST(PrivilegesTest, RightsAndTheirElementsPerKind) {
  struct Case {
    uint32_t right;
    int kind;
    ULONG element;  // 0: not a right of the kind
  } cases[] = {
      {kDelete, kEntryRights, 100345},   {kDelete, kTemplateRights, 100345}, {kWriteOwner, kFieldRights, 210054},
      {kObjectRead, kVolumeRights, 210047}, {kObjectWrite, kEntryRights, 100344}, {kBrowse, kEntryRights, 100339},
      {kClose, kEntryRights, 100424},    {8, kVolumeRights, 100347},          {kFieldModify, kFieldRights, 210055},
      {2, kTemplateRights, 210055},      {8, kTemplateRights, 0},             {kClose, kVolumeRights, 0},
      {0x10, kFieldRights, 0},           {kDelete, 7, 0},                     {3, kEntryRights, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RightToPrivilege(c.right, c.kind), c.element) << c.right << " kind " << c.kind;
    // Composites are left out of the way back, since reading one gives its single rights and not
    // the composite itself.
    if (c.element != 0 && !IsComposite(c.right)) {
      EXPECT_EQ(PrivilegeToRights(c.element, c.kind), c.right) << c.right << " kind " << c.kind;
    }
  }
  // Two elements read as kDelete, 100345 and this one, but writing kDelete gives 100345.
  EXPECT_EQ(PrivilegeToRights(100349, kEntryRights), kDelete);  // D:unbind
  EXPECT_EQ(PrivilegeToRights(100357, kVolumeRights), 0u);     // an entry right on a volume
  EXPECT_EQ(AllRightsOf(kEntryRights), 0xF0000u | 0xFFFFu);
  EXPECT_EQ(AllRightsOf(kTemplateRights), 0xF0003u);
}

// A composite read from the wire gives the rights it stands for, never its
// own bits (which would include the write-owner right).
TEST(PrivilegesTest, CompositesStandForTheirSingleRights) {
  struct Case {
    uint32_t composite;
    int kind;
    uint32_t rights;
  } cases[] = {
      {kObjectRead, kEntryRights, kRead | kSeeAnnotations},
      {kObjectWrite, kEntryRights,
       kRead | kSeeAnnotations | kWriteContent | kAnnotate | kWriteProperties | kCreateFolder | kCreateDocument},
      {kObjectRead, kFieldRights, kFieldRead | kReadAcl},
      {kObjectWrite, kVolumeRights, 1 | 2 | 4 | kReadAcl},
      {kObjectWrite, kTemplateRights, 1 | 2 | kReadAcl},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrivilegeToRights(RightToPrivilege(c.composite, c.kind), c.kind), c.rights) << c.composite;
    EXPECT_EQ(SingleRightsOf(c.composite, c.kind) & kWriteOwner, 0u);
  }
}

// The vectors are compared in order, with the requested right first. A grant adds what the right
// needs: annotating needs seeing annotations, which needs reading. A revoke goes the other way and
// takes what depends on the right. A right foreign to the kind gives an empty list.
TEST(PrivilegesTest, ClosuresWalkToTheirEnd) {
  EXPECT_EQ(GrantClosure(kAnnotate, kEntryRights), (std::vector<uint32_t>{kAnnotate, kSeeAnnotations, kRead}));
  EXPECT_EQ(RevokeClosure(kRead, kEntryRights),
            (std::vector<uint32_t>{kRead, kWriteContent, kAddPage, kRemovePage, kSeeAnnotations, kAnnotate,
                                   kSeeThroughRedactions, kWriteProperties}));
  EXPECT_EQ(GrantClosure(kWriteAcl, kTemplateRights), (std::vector<uint32_t>{kWriteAcl, kReadAcl}));
  EXPECT_EQ(RevokeClosure(kFieldRead, kFieldRights),
            (std::vector<uint32_t>{kFieldRead, kFieldWriteOnce, kFieldWrite}));
  EXPECT_EQ(RevokeClosure(1, kVolumeRights), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(GrantClosure(kFieldModify, kTemplateRights).empty());
}

TEST(PrivilegesTest, ScopesAndTheirFlags) {
  // Indexed by scope: scope 4, for example, has flags 11, which is 8 + 2 + 1.
  const uint32_t bits[] = {0, 4, 2, 3, 11, 10, 9, 7, 15, 13};
  for (int scope = 0; scope <= 9; ++scope) {
    EXPECT_EQ(ScopeFlags(scope), bits[scope]) << scope;
    EXPECT_EQ(ScopeOfFlags(bits[scope]), scope) << scope;
  }
  // Flag sets that match no scope read as scope 0, the same answer as no flags.
  for (uint32_t other : {5u, 6u, 8u, 12u, 14u}) EXPECT_EQ(ScopeOfFlags(other), 0) << other;
  EXPECT_EQ(ScopeFlags(10), 0u);
  // All four bits set give one element per bit.
  EXPECT_EQ(FlagElements(15), (std::vector<ULONG>{210049, 210050, 210051, 210053}));
  EXPECT_EQ(FlagOfElement(210051), kInheritOnly);
  EXPECT_EQ(FlagOfElement(210021), 0u);
}

}  // namespace
}  // namespace repoclient::wireformat
