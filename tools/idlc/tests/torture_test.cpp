// The torture IDL compiles with every macro of the C library and the
// platform defined before it, keeps those macros intact after it, and its
// tables say exactly what the IDL says.
#include <sys/sysmacros.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "windows.h"
#include "torture.h"
#include "gtest/gtest.h"

namespace {

using hv::idl::Described;
using hv::idl::InterfaceDesc;
using hv::idl::MemberDesc;

// The macros the generated header undefined for itself are back.
static_assert(EOF == -1);
static_assert(S_OK == 0);
static_assert(VARIANT_TRUE == -1);
static_assert(MAX_PATH == 260);

// Matches on the kind as well as the name, because a property's get and put are two entries under
// one name. Null means no such entry, which the read-only check on "Name" relies on.
const MemberDesc* Find(const InterfaceDesc& itf, std::string_view name, INVOKEKIND kind) {
  for (uint32_t i = 0; i < itf.member_count; ++i)
    if (itf.members[i].name == name && itf.members[i].invkind == kind) return &itf.members[i];
  return nullptr;
}

TEST(IdlcTorture, KeywordsKeepTheirIdlNamesInTheTables) {
  const InterfaceDesc& t = Described<ITorture>::desc;
  const MemberDesc* del = Find(t, "delete", INVOKE_FUNC);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->dispid, 1);
  ASSERT_EQ(del->param_count, 3);
  EXPECT_STREQ(del->params[0].name, "class");
  EXPECT_STREQ(del->params[2].name, "operator");
  // Both call routes exist for this member; the members of IPlain looked up below have a null
  // thunk instead.
  EXPECT_NE(del->thunk, nullptr);
  EXPECT_NE(del->direct, nullptr);
  // The C++ name carries the underscore.
  HRESULT (ITorture::*member)(LONG, BSTR, LONG*) = &ITorture::delete_;
  EXPECT_NE(member, nullptr);

  const hv::idl::EnumDesc& u = Described<union_>::desc;
  // Looking up a missing name in this map yields 0. None of the values expected below is 0, so a
  // name lost from the table fails its check too.
  std::map<std::string_view, LONG> values;
  for (uint32_t i = 0; i < u.count; ++i) values[u.values[i].name] = u.values[i].value;
  EXPECT_EQ(values["EOF"], INT32_MIN);
  EXPECT_EQ(values["errno"], -2147483647);
  EXPECT_EQ(values["max"], ~0x10);
  // 201 is 0xC9, so with 0x400 the value is 0x4C9, or 1225: the table holds the result of the
  // expression, not its text.
  EXPECT_EQ(values["HV_KEYWORDS_LAST"], 201 | 0x400);
  EXPECT_EQ(values["or"], 2);
}

TEST(IdlcTorture, SlotsFollowTheBaseAndPropertiesShareDispids) {
  const InterfaceDesc& t = Described<ITorture>::desc;
  EXPECT_EQ(t.base, &Described<IBase>::desc);
  // IUnknown takes slots 0 to 2 and IDispatch 3 to 6, so the first slot of IBase is 7. Its own
  // three methods fill 7 to 9, which puts the first member of ITorture at 10.
  EXPECT_EQ(Described<IBase>::desc.first_slot, 7);
  EXPECT_EQ(t.first_slot, 7 + 3);
  // The table is in vtable order without gaps: member i sits in slot 10 + i.
  for (uint32_t i = 0; i < t.member_count; ++i) EXPECT_EQ(t.members[i].vtbl_slot, t.first_slot + i);
  const MemberDesc* get = Find(t, "Separated", INVOKE_PROPERTYGET);
  const MemberDesc* put = Find(t, "Separated", INVOKE_PROPERTYPUT);
  ASSERT_TRUE(get && put);
  EXPECT_EQ(get->dispid, 15);
  EXPECT_EQ(put->dispid, 15);
  // A distance of two means that one other member lies between the get and the put, so the pair
  // must be matched by name and dispid, not by being neighbours.
  EXPECT_EQ(put->vtbl_slot, get->vtbl_slot + 2);
  EXPECT_EQ(Find(t, "_NewEnum", INVOKE_PROPERTYGET)->dispid, DISPID_NEWENUM);
  // The flags are compared whole here, so an extra flag fails as surely as a missing one.
  EXPECT_EQ(Find(t, "_NewEnum", INVOKE_PROPERTYGET)->flags, hv::idl::kMemberRestricted | hv::idl::kMemberHidden);
  EXPECT_EQ(Find(t, "NegativeDispid", INVOKE_FUNC)->dispid, -5);
  EXPECT_EQ(Find(t, "AutoDispid", INVOKE_FUNC)->dispid, 0x60030000 + 18);
  EXPECT_EQ(Find(t, "Varargs", INVOKE_FUNC)->flags, hv::idl::kMemberVararg);
  const MemberDesc* lcid = Find(t, "WithLcid", INVOKE_FUNC);
  EXPECT_EQ(lcid->params[1].flags, hv::idl::kParamLcid | hv::idl::kParamIn);
}

TEST(IdlcTorture, DefaultsAndTypesAreDescribed) {
  const MemberDesc* d = Find(Described<ITorture>::desc, "Defaults", INVOKE_FUNC);
  ASSERT_EQ(d->param_count, 8);
  EXPECT_EQ(d->params[0].def.vt, VT_I8);
  EXPECT_EQ(d->params[0].def.i, -1);
  // The backslash between the question marks keeps them and the equals sign from being read as a
  // trigraph, which older C++ turns into a number sign.
  EXPECT_STREQ(d->params[1].def.s, L"text \"quoted\" \\ and \t tab ?\?=");
  EXPECT_EQ(d->params[2].def.d, 2.5);
  EXPECT_EQ(d->params[3].def.i, GREEN);
  EXPECT_EQ(d->params[4].def.i, 0);
  EXPECT_EQ(d->params[6].flags, hv::idl::kParamIn | hv::idl::kParamOptional);
  // An optional parameter without a default is told by VT_EMPTY, which keeps it apart from one
  // whose default is 0, like the fifth.
  EXPECT_EQ(d->params[6].def.vt, VT_EMPTY);
  // Escapes spell the accented letters, so the expected text does not depend on the encoding of
  // this source file.
  EXPECT_STREQ(d->params[7].def.s, L"caf\u00e9 \u00fcn\u00efc\u00f6d\u00e9");

  const MemberDesc* a = Find(Described<ITorture>::desc, "Arrays", INVOKE_FUNC);
  const hv::idl::TypeRef* points = a->params[2].type;
  EXPECT_EQ(points->kind, hv::idl::Kind::kSafeArray);
  EXPECT_EQ(points->vt, VT_ARRAY | VT_RECORD);
  // Compares addresses, not contents: the array's element must point to the one descriptor of
  // Point, and a copy with equal fields would fail.
  EXPECT_EQ(points->element->record, &Described<Point>::desc);
  EXPECT_EQ(a->params[6].type->element->iid, &IID_ITorture);
  EXPECT_EQ(a->params[16].type->pointers, 1);
  EXPECT_STREQ(a->params[16].type->spelling, "SAFEARRAY(SCODE)*");
}

TEST(IdlcTorture, RecordsMatchTheirCppLayout) {
  const hv::idl::RecordDesc& e = Described<Everything>::desc;
  // The size here and the offsets below come from the compiler that builds this test, so padding
  // or alignment that differs from the table's shows up as a mismatch.
  EXPECT_EQ(e.size, sizeof(Everything));
  EXPECT_EQ(e.guid->Data1, 0x6c1d0a10u);
  std::map<std::string_view, const hv::idl::FieldDesc*> fields;
  for (uint32_t i = 0; i < e.field_count; ++i) fields[e.fields[i].name] = &e.fields[i];
  // The table is searched by the IDL name, while offsetof needs the C++ name with its underscore.
  EXPECT_EQ(fields["class"]->offset, offsetof(Everything, class_));
  EXPECT_EQ(fields["dec"]->offset, offsetof(Everything, dec));
  EXPECT_EQ(fields["imported"]->type->record, &Described<BaseRecord>::desc);
  EXPECT_EQ(fields["max"]->type->enumeration, &Described<union_>::desc);
  EXPECT_EQ(fields["aliased"]->type->vt, VT_I4);
  EXPECT_EQ(fields["tortures"]->type->element->iid, &IID_ITorture);
}

TEST(IdlcTorture, PlainInterfacesAndDispinterfaces) {
  const InterfaceDesc& plain = Described<IPlain>::desc;
  EXPECT_EQ(plain.flags & hv::idl::kInterfaceDispatchable, 0);
  // Only the three IUnknown methods come before it, as this interface does not derive from
  // IDispatch.
  EXPECT_EQ(plain.first_slot, 3);
  EXPECT_EQ(Find(plain, "Native", INVOKE_FUNC)->thunk, nullptr);      // void** cannot be carried
  EXPECT_EQ(Find(plain, "NotHresult", INVOKE_FUNC)->thunk, nullptr);  // returns ULONG

  const InterfaceDesc& events = Described<_ITortureEvents>::desc;
  EXPECT_TRUE(events.flags & hv::idl::kInterfaceDispInterface);
  EXPECT_NE(Find(events, "Level", INVOKE_PROPERTYGET), nullptr);
  EXPECT_NE(Find(events, "Level", INVOKE_PROPERTYPUT), nullptr);
  EXPECT_EQ(Find(events, "Name", INVOKE_PROPERTYPUT), nullptr);  // readonly
  const MemberDesc* change = Find(events, "OnChange", INVOKE_FUNC);
  // 0xFFFF stands for no slot: members of a dispinterface are reached through Invoke, so there is
  // no vtable entry and no thunk to call one.
  EXPECT_EQ(change->vtbl_slot, 0xFFFF);
  EXPECT_EQ(change->thunk, nullptr);
  EXPECT_EQ(change->result->kind, hv::idl::Kind::kVoid);

  const hv::idl::TypeLibDesc& lib = hv::idl::lib::TortureLib;
  EXPECT_EQ(lib.major, 8);
  EXPECT_EQ(lib.coclass_count, 2u);
  EXPECT_EQ(*lib.coclasses[0]->clsid, CLSID_Torture);
  // Default and source together mark the coclass's default outgoing interface, the one an event
  // sink connects to.
  EXPECT_EQ(lib.coclasses[0]->entries[2].flags, hv::idl::kImplDefault | hv::idl::kImplSource);
  EXPECT_EQ(lib.coclasses[1]->flags, hv::idl::kCoClassNonCreatable);
}

}  // namespace
