// Tags and tag assignments against the local engine: tags created, found by
// name and id, listed, renamed, marked secure and deleted through the
// repository and connection objects; tags given to a folder with notes,
// read back by a new object and taken off again.
#include <gtest/gtest.h>

#include "entries/folder.h"
#include "tag_engine_support.h"

namespace repoclient::testing {
namespace {

// Runs tag objects against a real local engine folder, so what one object reports after a change
// has passed through the engine. The fixture opens the folder, connects and loads the root entry
// before a test body runs; the helpers here make tags and fetch an entry's assignments. Both tests
// change something through one object, call Update, and read the result through another one, since
// the object that made the change could answer from what it holds.
class TagsAgainstEngine : public EngineFixture {
 protected:
  // Returns a value, so it must use EXPECT: the ASSERT macros return without one. After a failed
  // Create the caller still gets the tag object.
  CComQIPtr<IHVTag> NewTag(const wchar_t* name) {
    CComPtr<IHVTag> tag;
    EXPECT_EQ(S_OK, CHVTag::CreateInstance(&tag));
    EXPECT_EQ(S_OK, tag->Create(repository, CComBSTR(name))) << name;
    return CComQIPtr<IHVTag>(tag);
  }
  static std::wstring NameOf(IHVTag* tag) {
    CComBSTR name;
    EXPECT_EQ(S_OK, tag->get_Name(&name));
    return name.m_str ? name.m_str : L"";
  }
  CComQIPtr<IHVTagData> TagsOf(IHVEntry* entry) {
    CComPtr<IDispatch> data;
    EXPECT_EQ(S_OK, entry->get_TagData(&data));
    return CComQIPtr<IHVTagData>(data);
  }

};

TEST_F(TagsAgainstEngine, CreateFindRenameAndDelete) {
  CComQIPtr<IHVTag> urgent = NewTag(L"Urgent");
  LONG id = 0;
  ASSERT_EQ(S_OK, urgent->get_ID(&id));
  EXPECT_GT(id, 0);
  CComPtr<IHVTag> twin;
  ASSERT_EQ(S_OK, CHVTag::CreateInstance(&twin));
  // The name differs from the existing tag only in case and is refused, so tag names are unique
  // without regard to case.
  EXPECT_EQ(static_cast<HRESULT>(0xC004232A), twin->Create(repository, CComBSTR(L"urgent")));
  NewTag(L"Later");

  CComPtr<IDispatch> byName;
  ASSERT_EQ(S_OK, repository->GetTagByName(CComBSTR(L"Urgent"), &byName));
  LONG sameId = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVTag>(byName)->get_ID(&sameId));
  EXPECT_EQ(id, sameId);
  CComPtr<IDispatch> none;
  // An empty name and an unknown name fail with different codes; neither call may leave an object
  // in none.
  EXPECT_EQ(kHrInvalidObjectName, repository->GetTagByName(CComBSTR(L""), &none));
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), repository->GetTagByName(CComBSTR(L"Missing"), &none));
  EXPECT_FALSE(none);

  ASSERT_EQ(S_OK, urgent->put_Name(CComBSTR(L"Pressing")));
  ASSERT_EQ(S_OK, urgent->put_Description(CComBSTR(L"by Friday")));
  ASSERT_EQ(S_OK, urgent->put_IsSecure(VARIANT_TRUE));
  ASSERT_EQ(S_OK, urgent->Update());
  // Looked up by id, because the name has just changed.
  CComPtr<IDispatch> byId;
  ASSERT_EQ(S_OK, repository->GetTagByID(id, &byId));
  CComQIPtr<IHVTag> again(byId);
  CComBSTR description;
  VARIANT_BOOL secure = VARIANT_FALSE;
  EXPECT_EQ(L"Pressing", NameOf(again));
  ASSERT_EQ(S_OK, again->get_Description(&description));
  EXPECT_STREQ(L"by Friday", description.m_str);
  ASSERT_EQ(S_OK, again->get_IsSecure(&secure));
  EXPECT_EQ(VARIANT_TRUE, secure);
  // Once an existing tag is secure, the mark cannot be taken off again.
  EXPECT_EQ(kHrSecureTag, again->put_IsSecure(VARIANT_FALSE));

  for (bool authorized : {false, true}) {
    CComPtr<IDispatch> all;
    ASSERT_EQ(S_OK, authorized ? connection->GetAuthorizedTags(&all) : repository->GetAllTags(&all));
    // Two tags: the renamed one and Later. The refused twin must not have left one behind.
    LONG count = 0;
    ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(all)->get_Count(&count));
    EXPECT_EQ(2, count);
  }

  ASSERT_EQ(S_OK, again->Delete());
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), repository->GetTagByID(id, &none));
  CComPtr<IDispatch> rest;
  ASSERT_EQ(S_OK, repository->GetAllTags(&rest));
  LONG count = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(rest)->get_Count(&count));
  EXPECT_EQ(1, count);
}

TEST_F(TagsAgainstEngine, TagAndUntagAFolder) {
  CComQIPtr<IHVTag> urgent = NewTag(L"Urgent");
  CComQIPtr<IHVTag> later = NewTag(L"Later");
  CComPtr<IHVFolder> made;
  ASSERT_EQ(S_OK, CHVFolder::CreateInstance(&made));
  ASSERT_EQ(S_OK, made->Create(CComBSTR(L"Cases"), root, VARIANT_FALSE));

  CComQIPtr<IHVTagData> data = TagsOf(made);
  ASSERT_TRUE(data);
  ASSERT_EQ(S_OK, data->AddTag(urgent, CComBSTR(L"call back")));
  ASSERT_EQ(S_OK, data->AddTag(later, nullptr));
  ASSERT_EQ(S_OK, data->Update());

  // Loaded by path as a new folder object, so the assignments come from the engine and not from
  // made.
  CComQIPtr<IHVFolder> reread(LoadEntryByPath(*CHVDatabase::FromDispatch(repository), L"\\Cases").p);
  CComQIPtr<IHVTagData> seen = TagsOf(reread);
  LONG count = 0;
  ASSERT_EQ(S_OK, seen->get_Count(&count));
  ASSERT_EQ(2, count);
  CComBSTR note;
  ASSERT_EQ(S_OK, seen->get_Notes(urgent, &note));
  EXPECT_STREQ(L"call back", note.m_str);
  // A set, so the test does not depend on the order in which the assignments are listed. Item
  // numbers start at 1.
  std::set<std::wstring> names;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    ASSERT_EQ(S_OK, seen->get_Item(i, &item));
    names.insert(NameOf(CComQIPtr<IHVTag>(item)));
  }
  EXPECT_EQ((std::set<std::wstring>{L"Urgent", L"Later"}), names);

  ASSERT_EQ(S_OK, seen->put_Notes(later, CComBSTR(L"next week")));
  ASSERT_EQ(S_OK, seen->RemoveTag(urgent));
  ASSERT_EQ(S_OK, seen->Update());
  CComQIPtr<IHVTagData> last = TagsOf(reread);
  ASSERT_EQ(S_OK, last->get_Count(&count));
  EXPECT_EQ(1, count);
  // CComBSTR expects to be empty when its address is passed; the old text would otherwise leak.
  note.Empty();
  ASSERT_EQ(S_OK, last->get_Notes(later, &note));
  EXPECT_STREQ(L"next week", note.m_str);

  // Deleting a tag takes it off every entry.
  ASSERT_EQ(S_OK, later->Delete());
  // Asks for the assignments anew, since last was read before the tag was deleted.
  ASSERT_EQ(S_OK, TagsOf(reread)->get_Count(&count));
  EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace repoclient::testing
