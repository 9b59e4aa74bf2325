// The type library's interfaces as callers by dispid and by vtable see
// them: IHVObject's two members, and IHVDatabase beginning with the same
// two at the same slots and dispids.
#include <gtest/gtest.h>

#include <cstring>

#include "repoclient.h"

namespace {

using hv::idl::InterfaceDesc;

const hv::idl::MemberDesc* Member(const InterfaceDesc& desc, const char* name, INVOKEKIND kind) {
  for (uint32_t i = 0; i < desc.member_count; ++i)
    if (std::strcmp(desc.members[i].name, name) == 0 && desc.members[i].invkind == kind) return &desc.members[i];
  return nullptr;
}

TEST(TypeLibrary, RepositoryObjectsBeginWithDatabaseAndUpdate) {
  struct Row {
    const char* name;
    INVOKEKIND kind;
    DISPID dispid;
    uint16_t slot;
    uint16_t params;  // the result counts as one
  } rows[] = {
      {"Database", INVOKE_PROPERTYGET, 1800, 7, 1},
      {"Update", INVOKE_FUNC, 1801, 8, 0},
  };
  for (const InterfaceDesc* desc : {&hv::idl::Described<IHVObject>::desc, &hv::idl::Described<IHVDatabase>::desc}) {
    EXPECT_TRUE(desc->flags & hv::idl::kInterfaceDual) << desc->name;
    for (const Row& row : rows) {
      const hv::idl::MemberDesc* m = Member(*desc, row.name, row.kind);
      ASSERT_NE(m, nullptr) << desc->name << "." << row.name;
      EXPECT_EQ(m->dispid, row.dispid) << desc->name << "." << row.name;
      EXPECT_EQ(m->vtbl_slot, row.slot) << desc->name << "." << row.name;
      EXPECT_EQ(m->param_count, row.params) << desc->name << "." << row.name;
    }
  }
  EXPECT_EQ(hv::idl::Described<IHVObject>::desc.member_count, 2u);
}

TEST(TypeLibrary, RepositoryInterfaceKeepsItsMemberTable) {
  const InterfaceDesc& db = hv::idl::Described<IHVDatabase>::desc;
  ASSERT_EQ(db.member_count, 117u);
  EXPECT_STREQ(db.members[db.member_count - 1].name, "DeleteEntryByID");
  EXPECT_EQ(db.members[db.member_count - 1].vtbl_slot, 7 + 116);
  struct Row {
    const char* name;
    INVOKEKIND kind;
    DISPID dispid;
    uint16_t params;
  } rows[] = {
      {"WordStream", INVOKE_PROPERTYGET, 14, 2},
      {"Connection", INVOKE_PROPERTYPUT, 52, 1},
      {"GetPLockListing", INVOKE_FUNC, 53, 5},
      {"GetActivities", INVOKE_FUNC, 77, 3},
      {"AccessLogPath", INVOKE_PROPERTYGET, 91, 1},
      {"AccessLogPath", INVOKE_PROPERTYPUT, 91, 1},
      {"ExportAuditLogByDateRange", INVOKE_FUNC, 114, 4},
      {"GetDriveListing", INVOKE_FUNC, 118, 2},
  };
  for (const Row& row : rows) {
    const hv::idl::MemberDesc* m = Member(db, row.name, row.kind);
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_EQ(m->dispid, row.dispid) << row.name;
    EXPECT_EQ(m->param_count, row.params) << row.name;
  }
  // The put of AccessLogPath follows its get in the vtable.
  EXPECT_EQ(Member(db, "AccessLogPath", INVOKE_PROPERTYPUT)->vtbl_slot,
            Member(db, "AccessLogPath", INVOKE_PROPERTYGET)->vtbl_slot + 1);
  EXPECT_EQ(Member(db, "GetActivities", INVOKE_FUNC)->params[0].type->vt, VT_I8);
  EXPECT_EQ(Member(db, "GetDriveListing", INVOKE_FUNC)->params[1].type->vt, VT_ARRAY | VT_BSTR);
}

}  // namespace
