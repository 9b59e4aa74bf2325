/*
 * Pins down who owns what in a PropVal record and what its lookups promise. Copying a record
 * shares its child list through a shared_ptr, while its strings and its URL are duplicated, so
 * adding a child through one copy shows in the other but editing a URL does not. Further tests
 * cover lists handed in from outside, lookups when no list exists, and the HRESULTs thrown for
 * required elements. The last one checks that resetting a RequestContext gives up its references
 * without destroying a tree that a caller still holds.
 */
#include "wire/prop_val.h"

#include <gtest/gtest.h>

#include "wire/error_codes.h"
#include "wire/prop_kinds.h"

namespace repoclient {
namespace {

// The kind stays text while the variant says VT_ERROR, so the required getters have to recognise
// an error by the variant type and not by the kind.
PropVal ErrorValue(ULONG id, SCODE code) {
  PropVal p(id, kKindText);
  p.value.vt = VT_ERROR;
  p.value.scode = code;
  return p;
}

TEST(PropVal, CopiesShareListsButNotUrls) {
  PropVal source(100505, kKindElement);
  source.AddChild(PropVal(10001, kKindText));
  PropVal copy = source;
  // This append goes into the one list both records hold, which is why the source, given a single
  // child itself, counts two.
  copy.AddChild(PropVal(10009, kKindI4));
  EXPECT_EQ(source.GetChildCount(), 2u);
  EXPECT_EQ(copy.children, source.children);

  PropVal link(210012, HttpUrlHvso(L"/a/b"));
  EXPECT_EQ(link.type, kKindHref);
  EXPECT_EQ(hv::BstrView(link.value.bstrVal), L"/a/b");
  PropVal linkCopy = link;
  ASSERT_NE(linkCopy.href, nullptr);
  EXPECT_NE(linkCopy.href, link.href);
  linkCopy.href->AppendSegment(L"c");
  EXPECT_EQ(link.href->GetPathText(), L"/a/b");

  PropVal entry(100795, HttpUrlEntryPath(L"\\Folder\\A/B"));
  EXPECT_EQ(entry.type, kKindPath);
  EXPECT_EQ(hv::BstrView(entry.value.bstrVal), L"\\Folder\\A/B");

  link = source;  // assignment drops the URL the source lacks
  EXPECT_EQ(link.href, nullptr);
  EXPECT_EQ(link.GetChildCount(), 2u);
  // Assigning through a reference makes this a self-assignment. An operator that released the old
  // lists before taking the new ones would lose both children here.
  PropVal& self = link;
  link = self;
  EXPECT_EQ(link.GetChildCount(), 2u);
}

// Lists made elsewhere as shared_ptrs and lists of records share both
// ways and live while any owner does.
TEST(PropVal, ListsShareWithSharedPointers) {
  auto made = std::make_shared<PropVal::List>();
  PropVal record(100505, kKindElement);
  record.children = made;
  made->emplace_back(10001, kKindText);
  EXPECT_EQ(record.GetChildCount(), 1u);
  // Exactly two owners, the local pointer and the record: adopting the list neither copies it nor
  // keeps a hidden extra reference.
  EXPECT_EQ(record.children.use_count(), 2);
  made.reset();
  EXPECT_EQ(record.children.use_count(), 1);
  record.AddChild(PropVal(10009, kKindI4));

  std::shared_ptr<PropVal::List> out = record.children;
  PropVal copy = record;
  // Emptying both records leaves the outside pointer as the last owner, and the list must still
  // hold its two entries.
  record = PropVal();
  copy = PropVal();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[1].id, 10009u);
  PropVal again(1, kKindElement);
  again.children = out;
  EXPECT_EQ(again.children.get(), out.get());
  out.reset();
  EXPECT_EQ(again.GetChildCount(), 2u);

  // A deep tree goes without recursion, also through adopted lists.
  PropVal root(1, kKindElement);
  PropVal* at = &root;
  // Even steps add a level through AddChild, odd steps by adopting a ready-made list, giving
  // 200000 nested levels. They are torn down when root leaves scope, where one nested destructor
  // call per level could exhaust the stack.
  for (int i = 0; i < 200000; ++i) {
    if (i % 2) at->children = std::make_shared<PropVal::List>(1, PropVal(2, kKindElement));
    else at->AddChild(PropVal(2, kKindElement));
    at = &(*at->children)[0];
  }
}

TEST(PropVal, TextKeepsEmbeddedNulsAndNames) {
  // The explicit length of 3 keeps the NUL between a and b; code that measured up to the first NUL
  // would see one character. Freeing the source right after construction shows that the record
  // made its own copy.
  BSTR text = SysAllocStringLen(L"a\0b", 3);
  PropVal p(10001, text);
  SysFreeString(text);
  EXPECT_EQ(p.type, kKindText);
  EXPECT_EQ(SysStringLen(p.value.bstrVal), 3u);
  p.name = SysAllocString(L"Invoice");
  PropVal copy(p);
  EXPECT_EQ(hv::BstrView(copy.name), L"Invoice");
  EXPECT_NE(copy.name, p.name);
  EXPECT_EQ(SysStringLen(copy.value.bstrVal), 3u);

  copy.SetBool(VARIANT_TRUE);
  EXPECT_EQ(copy.value.vt, VT_BOOL);
  EXPECT_EQ(copy.type, kKindText);  // setters keep the kind
  // A null string still turns the variant into VT_BSTR, so readers of the value must allow for a
  // null pointer under that type.
  copy.SetBstr(nullptr);
  EXPECT_EQ(copy.value.vt, VT_BSTR);
  EXPECT_EQ(copy.value.bstrVal, nullptr);
  copy.SetString(L"x");
  EXPECT_EQ(hv::BstrView(copy.value.bstrVal), L"x");
}

TEST(PropVal, FindsInListsThatMayNotExist) {
  PropVal empty(1, kKindElement);
  // The 99 is a marker: a failed find must leave the caller's index untouched.
  size_t at = 99;
  EXPECT_EQ(empty.GetChildCount(), 0u);
  EXPECT_EQ(empty.GetPropertyCount(), 0u);
  EXPECT_FALSE(empty.FindChild(10001, &at));
  EXPECT_FALSE(empty.FindProperty(10001, &at));
  EXPECT_EQ(at, 99u);

  PropVal p(1, kKindElement);
  p.AddChild(PropVal(7, kKindText));
  // AddChild returns the stored record, so the kind is changed inside the list. That tells the two
  // records with id 8 apart: the find must stop at index 1, the I4 one, and not at the Bool one
  // behind it.
  p.AddChild(PropVal(8, kKindText)).type = kKindI4;
  p.AddChild(PropVal(8, kKindBool));
  ASSERT_TRUE(p.FindChild(8, &at));
  EXPECT_EQ(at, 1u);
  EXPECT_EQ((*p.children)[1].type, kKindI4);
  EXPECT_EQ(FindPropVal(*p.children, 9), p.children->end());
  // Three adds leave room for five, so the list's growth is set on purpose; plain doubling from
  // one would give four.
  EXPECT_EQ(p.children->capacity(), 5u);
}

// The move has to take the child's contents out before the parent's old list is released, or it
// would read from a destroyed record. The id, text, child 3 and property 4 must all arrive.
TEST(PropVal, AChildMovedIntoItsParentsPlaceKeepsItsOwnLists) {
  PropVal parent(1, kKindElement);
  PropVal child(2, kKindText);
  child.SetString(L"lifted");
  child.AddChild(PropVal(3, kKindText));
  child.AddProperty(PropVal(4, kKindText));
  parent.AddChild(PropVal(5, kKindText));
  parent.AddChild(std::move(child));
  // The parent's old children list, which holds the child, goes with this.
  parent = std::move((*parent.children)[1]);
  EXPECT_EQ(parent.id, 2u);
  EXPECT_EQ(hv::BstrView(parent.value.bstrVal), L"lifted");
  ASSERT_EQ(parent.GetChildCount(), 1u);
  EXPECT_EQ((*parent.children)[0].id, 3u);
  ASSERT_EQ(parent.GetPropertyCount(), 1u);
  EXPECT_EQ((*parent.properties)[0].id, 4u);
}

TEST(PropVal, RequiredElementsRaiseTheirErrors) {
  // Pairs the code stored in an element with the HRESULT its getter throws. 0x30D and 0x0001030D
  // both end as kHrBadResponse, 0x80070005 passes through unchanged, and 0 lets the element be
  // returned although its variant is VT_ERROR.
  struct Case {
    SCODE stored;
    HRESULT thrown;  // S_OK: nothing thrown
  } cases[] = {
      {0x30B, kHrUnexpectedNull},
      {0x30D, kHrBadResponse},
      {0x400, kHrOutOfMemory},
      {0x0001030D, kHrBadResponse},
      {static_cast<SCODE>(0x80070005u), static_cast<HRESULT>(0x80070005u)},
      {0, S_OK},
  };
  for (const auto& c : cases) {
    PropVal p(1, kKindElement);
    p.AddChild(ErrorValue(42, c.stored));
    p.AddProperty(ErrorValue(43, c.stored));
    for (int attribute = 0; attribute < 2; ++attribute) {
      try {
        // Either outcome is checked: a normal return is right only for the S_OK row, and a throw
        // skips the next two checks and is compared in the handler.
        PropVal& found = attribute ? p.GetRequiredProperty(43) : p.GetRequiredChild(42);
        EXPECT_EQ(c.thrown, S_OK) << std::hex << c.stored;
        EXPECT_EQ(found.id, attribute ? 43u : 42u);
      } catch (HRESULT hr) {
        EXPECT_EQ(hr, c.thrown) << std::hex << c.stored;
      }
    }
  }
  PropVal p(1, kKindElement);
  // A missing child throws too, so callers get a reference or an exception and need no null check.
  EXPECT_THROW(p.GetRequiredChild(5), HRESULT);
  p.AddChild(PropVal(5, kKindText));
  EXPECT_NO_THROW(p.GetRequiredChild(5));
}

TEST(RequestContext, ResetReleasesButCallersKeepTheirTree) {
  RequestContext context;
  context.tree = std::make_shared<PropVal>(100607, kKindList);
  context.bodyBuffer = std::shared_ptr<uint8_t[]>(new uint8_t[4]);
  context.bodyLength = 4;
  context.timeout = 1000;
  context.timeoutSet = 1;
  context.requestedId = 10001;
  // This second owner keeps the tree alive across Reset; the count of 1 at the end shows that the
  // context really let go of its share.
  std::shared_ptr<PropVal> kept = context.tree;
  context.Reset();
  EXPECT_EQ(context.tree, nullptr);
  EXPECT_EQ(context.bodyBuffer, nullptr);
  EXPECT_EQ(context.bodyLength, 0u);
  EXPECT_EQ(context.timeoutSet, 0);
  EXPECT_EQ(context.requestedId, 0u);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->id, 100607u);
  EXPECT_EQ(kept.use_count(), 1);
}

}  // namespace
}  // namespace repoclient
