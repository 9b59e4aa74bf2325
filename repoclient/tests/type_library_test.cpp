// The type library's interfaces as callers by dispid and by vtable see
// them: IHVObject's two members, and IHVDatabase beginning with the same
// two at the same slots and dispids.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "repoclient.h"

namespace {

using hv::idl::InterfaceDesc;

// Name and kind are matched together because a property's get and put share a name: AccessLogPath
// has two entries. The pointer goes into the descriptor's own table; null means no such pair.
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
    // Slots 0 to 6 belong to IUnknown's three methods and IDispatch's four, so 7 is the first slot
    // left for an interface's own members.
    uint16_t slot;
    uint16_t params;  // the result counts as one
  } rows[] = {
      {"Database", INVOKE_PROPERTYGET, 1800, 7, 1},
      {"Update", INVOKE_FUNC, 1801, 8, 0},
  };
  // Both interfaces are held to the same rows, so a call by slot 7 or dispid 1800 reaches Database
  // through either one.
  for (const InterfaceDesc* desc : {&hv::idl::Described<IHVObject>::desc, &hv::idl::Described<IHVDatabase>::desc}) {
    EXPECT_TRUE(desc->flags & hv::idl::kInterfaceDual) << desc->name;
    for (const Row& row : rows) {
      const hv::idl::MemberDesc* m = Member(*desc, row.name, row.kind);
      // Stops the test before a null m is read; the EXPECT checks after it carry on, so one run
      // reports every field that differs.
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
  // Asserted rather than expected, because the lines below index the last entry by this count.
  ASSERT_EQ(db.member_count, 117u);
  EXPECT_STREQ(db.members[db.member_count - 1].name, "DeleteEntryByID");
  // The interface's own slots start at 7, one per member: the last of 117 has index 116, hence
  // slot 123. A member added or dropped ahead of it would shift the slots of vtable callers.
  EXPECT_EQ(db.members[db.member_count - 1].vtbl_slot, 7 + 116);
  // A sample across the table. Dispids are pinned apart from position: GetDriveListing has 118
  // although there are 117 members, so counting members does not give a dispid.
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
  // The loop above has already asserted that both members exist, so no null check is needed.
  // Callers by dispid pack their arguments by these VARTYPEs.
  EXPECT_EQ(Member(db, "GetActivities", INVOKE_FUNC)->params[0].type->vt, VT_I8);
  EXPECT_EQ(Member(db, "GetDriveListing", INVOKE_FUNC)->params[1].type->vt, VT_ARRAY | VT_BSTR);
}

// The enumerations of the session's rights, audit classes and events, and
// of trustees and access scopes, with the values the server speaks; the
// connection's members take them.
TEST(TypeLibrary, SessionEnumerationsCarryTheirValues) {
  const InterfaceDesc& connection = hv::idl::Described<IHVConnection>::desc;
  // The number of names and the last value are independent: Feature_Right has 11 names but ends at
  // 14, while Audit_Event_Class ends at 0x8000000, bit 27, which fits 28 single-bit classes.
  struct Row {
    const char* member;
    INVOKEKIND kind;
    const char* enumeration;
    uint32_t count;
    const char* last;
    LONG lastValue;
  } rows[] = {
      {"HasFeatureRight", INVOKE_PROPERTYGET, "Feature_Right", 11, "FEATURE_RIGHT_GETINFO", 14},
      {"HasPrivilege", INVOKE_PROPERTYGET, "Privilege", 25, "PRIVILEGE_ALL", 26},
      {"IsEventClassAudited", INVOKE_PROPERTYGET, "Audit_Event_Class", 28, "AUDIT_EVENT_CLASS_FILEPLAN_FAIL",
       0x8000000},
      {"GetAvailableAuditReasons", INVOKE_FUNC, "Audit_Event", 103, "AUDIT_EVENT_SET_DBOPTION", 102},
      {"TrusteeType", INVOKE_PROPERTYGET, "Trustee_Type", 2, "TRUSTEE_DOMAIN", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    const hv::idl::MemberDesc* m = Member(connection, row.member, row.kind);
    ASSERT_NE(m, nullptr);
    // The enumeration is reached through the member's first parameter, so a member that took a
    // plain integer instead would fail here.
    const hv::idl::TypeRef* type = m->params[0].type;
    ASSERT_EQ(type->kind, hv::idl::Kind::kEnum);
    ASSERT_NE(type->enumeration, nullptr);
    const hv::idl::EnumDesc& e = *type->enumeration;
    EXPECT_STREQ(e.name, row.enumeration);
    ASSERT_EQ(e.count, row.count);
    EXPECT_STREQ(e.values[e.count - 1].name, row.last);
    EXPECT_EQ(e.values[e.count - 1].value, row.lastValue);
  }
  // These are the constants C++ code compiles against, checked apart from the descriptor table so
  // that a change to one alone is noticed.
  EXPECT_EQ(FEATURE_RIGHT_MOVE, 9);
  EXPECT_EQ(PRIVILEGE_VIEW_ACTLOG, 14);
  EXPECT_EQ(AUDIT_EVENT_CLASS_SESSION, 0x1);
  EXPECT_EQ(AUDIT_EVENT_CLASS_PAGE, 0x100000);
  EXPECT_EQ(AUDIT_EVENT_EXPORT_DOC, 32);
  EXPECT_EQ(AUDIT_EVENT_PRINT_DOC, 33);
  EXPECT_EQ(AUDIT_EVENT_VIEW_DOCUMENT, 34);
  EXPECT_EQ(AUDIT_EVENT_EXPORT_BRIEFCASE, 95);
  EXPECT_EQ(TRUSTEE_HV, 0);
  EXPECT_EQ(SCOPE_NONE, 0);
  EXPECT_EQ(SCOPE_TOTAL, 3);
  EXPECT_EQ(SCOPE_IMMEDIATE_DOCS, 9);
}

// The rights of access-control entries by name, as a script reads them
// from the type library (the same value names different rights on
// different kinds of list).
TEST(TypeLibrary, AccessRightsCarryTheirValues) {
  const hv::idl::EnumDesc& e = hv::idl::Described<Access_Right>::desc;
  EXPECT_STREQ(e.name, "Access_Right");
  // Listed in the descriptor's order, because the loop compares index by index. Values repeat (1
  // is ENTRY_BROWSE, VOLUME_READ, FIELD_READ and TEMPLATE_READ), so a value alone does not
  // identify a row.
  const struct {
    const char* name;
    LONG value;
  } rows[] = {{"ACCESS_DELETE", 0x10000},       {"ACCESS_READ_ACL", 0x20000},    {"ACCESS_WRITE_ACL", 0x40000},
              {"ACCESS_WRITE_OWNER", 0x80000},  {"OBJECT_READ", 0x80001},        {"OBJECT_WRITE", 0x80002},
              {"ENTRY_BROWSE", 1},              {"ENTRY_READ", 2},               {"ENTRY_WRITE_CONTENT", 4},
              {"ENTRY_ADD_PAGE", 8},            {"ENTRY_RENAME", 16},            {"ENTRY_REMOVE_PAGE", 32},
              {"ENTRY_FREEZE", 64},             {"ENTRY_ANNOTATE", 128},         {"ENTRY_SEE_THROUGH_REDACTIONS", 256},
              {"ENTRY_SEE_ANNOTATIONS", 512},   {"ENTRY_SET_REVIEW_DATE", 1024}, {"ENTRY_WRITE_PROP", 2048},
              {"ENTRY_CREATE_FOLDER", 4096},    {"ENTRY_CREATE_DOC", 8192},      {"ENTRY_SET_EVENT_DATE", 16384},
              {"ENTRY_CLOSE", 32768},           {"VOLUME_READ", 1},              {"VOLUME_WRITE", 2},
              {"VOLUME_APPEND", 4},             {"VOLUME_CREATE_DOCUMENT", 8},   {"FIELD_READ", 1},
              {"FIELD_WRITE", 2},               {"FIELD_WRITE_ONCE", 4},         {"FIELD_MODIFY", 8},
              {"TEMPLATE_READ", 1},             {"TEMPLATE_MODIFY", 2}};
  // Equal sizes keep the loop inside e.values, and a right added without a row here fails.
  ASSERT_EQ(e.count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_STREQ(e.values[i].name, rows[i].name);
    EXPECT_EQ(e.values[i].value, rows[i].value) << rows[i].name;
  }
  bool listed = false;
  const hv::idl::TypeLibDesc& lib = hv::idl::lib::repoclientLib;
  // Compared by address: the library must list this very descriptor, not an equal copy. The checks
  // above would pass even if it were not listed.
  for (uint32_t i = 0; i < lib.enum_count; ++i) listed = listed || lib.enums[i] == &e;
  EXPECT_TRUE(listed);
  EXPECT_EQ(ENTRY_SEE_THROUGH_REDACTIONS, 256);
  EXPECT_EQ(OBJECT_WRITE, 0x80002);
}

}  // namespace
