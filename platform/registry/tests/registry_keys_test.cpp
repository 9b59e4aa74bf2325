// Keys: creating, opening, paths, enumeration, deletion, handles and rights.
#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

// Checks the key functions of the registry API by status code and by what later calls can see. A
// test builds its keys with Create, which hands the new handle to a Key, then looks at the result
// through Open, SubkeyNames or a direct API call. Where a result must also hold on disk,
// ForgetCache comes between the two steps, so that the second one is answered from the files.
// googletest builds a new fixture for every test, so keys made in one test are not expected in
// another.
class KeyTest : public ::testing::Test {
 protected:
  // Outlives the Key locals of a test body, so their handles are closed before the registry goes
  // away.
  hv::test::ScopedRegistry registry_;
};

TEST_F(KeyTest, CreateReportsWhetherTheKeyIsNew) {
  Key a, b;
  DWORD disposition = 0;
  // One call makes all three levels, and the disposition speaks of the last one.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8", &a, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  // The same path in other case must find the first key, not make a second one beside it.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"SOFTWARE\\halvorn\\RIRORI8", &b, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  // The intermediate keys exist too, with the case they were created with.
  Key soft;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, L"software", &soft), ERROR_SUCCESS);
  // A single name in its first spelling shows that the second Create added no "halvorn" next to
  // "Halvorn".
  EXPECT_EQ(SubkeyNames(soft.get()), std::vector<std::wstring>{L"Halvorn"});
}

TEST_F(KeyTest, OpenFindsOnlyExistingKeys) {
  Key k;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Halvorn Tamsik OCR", &k), ERROR_FILE_NOT_FOUND);
  // A failed open must leave no handle, or the Key would later close something it never opened.
  EXPECT_EQ(k.get(), nullptr);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Halvorn Tamsik OCR", &k), ERROR_SUCCESS);
  Key again, same;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"software\\HALVORN\\halvorn tamsik ocr", &again), ERROR_SUCCESS);
  EXPECT_EQ(Open(again.get(), L"", &same), ERROR_SUCCESS);  // a new handle to the same key
  EXPECT_NE(same.get(), again.get());
  // The trees are separate.
  Key user;
  // Halvorn was created under HKEY_LOCAL_MACHINE only, so the same path under the user's tree is
  // still missing.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Halvorn", &user), ERROR_FILE_NOT_FOUND);
}

TEST_F(KeyTest, PathRules) {
  // `create` is the status expected from Create; a path that succeeds must also open again after a
  // reload.
  struct Case {
    const wchar_t* path;
    LSTATUS create;
  } cases[] = {
      {L"\\Software\\A", ERROR_BAD_PATHNAME},
      {L"Software\\\\A", ERROR_BAD_PATHNAME},
      {L"Software\\A\\", ERROR_SUCCESS},  // one trailing separator is ignored
      {L"Software\\{0b3c7f1e-0000-4000-8000-00000000abcd}", ERROR_SUCCESS},
      {L"Software\\.pdf", ERROR_SUCCESS},
      {L"Software\\a]b [c] %d%", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path);
    Key k;
    // The cases share one registry, so Software is made by the first case that succeeds and merely
    // opened by the later ones.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, c.path, &k), c.create);
    if (c.create == ERROR_SUCCESS) {
      ForgetCache();  // the name survives the file
      Key o;
      // Uses the path exactly as given, so the trailing separator is put to the test on opening as
      // well as on creating.
      EXPECT_EQ(Open(HKEY_CURRENT_USER, c.path, &o), ERROR_SUCCESS);
    }
  }
  Key k;
  // Opening applies the same rule to a leading separator as creating; it is not reported as a
  // missing key.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"\\Software", &k), ERROR_BAD_PATHNAME);
  // Creating needs a path. Opening a predefined key with a null path is allowed, as
  // HandlesAndPredefinedKeys shows.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, nullptr, 0, nullptr, 0, KEY_READ, nullptr, k.out(), nullptr),
            ERROR_INVALID_PARAMETER);
}

// Keys nest at most 512 levels, counted from the root of their tree.
TEST_F(KeyTest, DepthIsBounded) {
  // Joins `levels` names with separators: path(3) is k\k\k. The loop starts at 1 because the first
  // name is already there.
  auto path = [](size_t levels) {
    std::wstring p = L"k";
    for (size_t i = 1; i < levels; ++i) p += L"\\k";
    return p;
  };
  Key k;
  // One level over the limit.
  EXPECT_EQ(Create(HKEY_CURRENT_USER, path(513).c_str(), &k), ERROR_INVALID_PARAMETER);
  // Software and Classes take two levels of the tree, so 511 more make 513, one too many.
  EXPECT_EQ(Create(HKEY_CLASSES_ROOT, path(511).c_str(), &k), ERROR_INVALID_PARAMETER);  // below Software\Classes
  // Exactly at the limit. The handle stays in k, as the next check starts from it.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, path(512).c_str(), &k), ERROR_SUCCESS);
  Key deeper;
  // The parent is at level 512, so a path of one name would reach 513: the limit counts the whole
  // depth, not the length of the path passed in.
  EXPECT_EQ(Create(k.get(), L"k", &deeper), ERROR_INVALID_PARAMETER);  // relative to a deep handle too
  ForgetCache();
  // The deepest permitted key must also be readable from the files, not just creatable in memory.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, path(512).c_str(), &deeper), ERROR_SUCCESS);
}

// Subkeys enumerate in the order of their names compared without regard
// to case, whatever order they were made in.
TEST_F(KeyTest, SubkeysEnumerateInNameOrder) {
  Key root;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Classes", &root), ERROR_SUCCESS);
  // Deliberately unsorted, with mixed case and punctuation, so that neither creation order nor a
  // plain case-sensitive sort gives the expected list.
  for (const wchar_t* name : {L"b", L"Zeta", L"_x", L".pdf", L"A", L"alpha", L"{1}", L"CLSID"}) {
    Key k;
    ASSERT_EQ(Create(root.get(), name, &k), ERROR_SUCCESS);
  }
  // The place of _x shows that names compare in upper case: '_' (0x5F) comes after 'Z' (0x5A) but
  // before 'a' (0x61), so folding to lower case would put it ahead of A.
  std::vector<std::wstring> want{L".pdf", L"A", L"alpha", L"b", L"CLSID", L"Zeta", L"_x", L"{1}"};
  EXPECT_EQ(SubkeyNames(root.get()), want);
  ForgetCache();
  // The order must not depend on whether the keys were just made or loaded from the files.
  EXPECT_EQ(SubkeyNames(root.get()), want);

  wchar_t name[8];
  DWORD cch = 5;  // "alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(root.get(), 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 6;
  // Class and time start with non-empty contents, so the checks below prove that the call
  // overwrote them.
  wchar_t cls[4] = L"xyz";
  DWORD cch_class = 4;
  FILETIME ft{1, 1};
  // Index 2 is alpha in the sorted list. The count goes in as room with the terminator, 6, and
  // comes back as the length without it, 5.
  EXPECT_EQ(RegEnumKeyExW(root.get(), 2, name, &cch, nullptr, cls, &cch_class, &ft), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name), L"alpha");
  EXPECT_EQ(cch, 5u);
  EXPECT_EQ(cch_class, 0u);
  EXPECT_EQ(cls[0], L'\0');
  // The OR is zero only if both halves are: the time is reported as zero.
  EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);
  cch = 8;
  // Eight subkeys have the indices 0 to 7, so 8 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(root.get(), 8, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(KeyTest, DeleteRules) {
  Key k;
  // k stays open on B during the test; an open handle does not keep a key from being deleted.
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\A\\B", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"v", L"x"), ERROR_SUCCESS);
  Key a;
  // Opened with KEY_READ only, to show below that a subkey can be deleted through a handle without
  // write rights.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\A", &a, KEY_READ), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\A"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);  // a predefined key
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
  // Deleting needs no right on the parent handle, as on Windows.
  EXPECT_EQ(RegDeleteKeyW(a.get(), L"b"), ERROR_SUCCESS);  // with its values
  // Works now because B, the only subkey, is gone. The name matches in other case and the 64-bit
  // view flag is accepted.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, L"software\\a", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\A", &gone), ERROR_FILE_NOT_FOUND);
  Key soft;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software", &soft), ERROR_SUCCESS);
  // Deleting A leaves its parent in place, now without subkeys.
  EXPECT_TRUE(SubkeyNames(soft.get()).empty());
}

TEST_F(KeyTest, DeleteTreeRemovesEverythingBelow) {
  Key k;
  // k is reused for each key: Key::out closes the handle it held before the next one is stored.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{1}\\InprocServer32", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"ThreadingModel", L"Both"), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{1}\\Programmable", &k), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{2}", &k), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{1}"), ERROR_SUCCESS);
  // The named key went together with its contents, so a second call finds nothing to delete.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{1}"), ERROR_FILE_NOT_FOUND);
  Key clsid;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", &clsid, KEY_ALL_ACCESS), ERROR_SUCCESS);
  // The neighbour {2} must survive the removal of {1}.
  EXPECT_EQ(SubkeyNames(clsid.get()), std::vector<std::wstring>{L"{2}"});

  // Without a subkey: the key's contents go, the key stays.
  ASSERT_EQ(SetSz(clsid.get(), L"v", L"x"), ERROR_SUCCESS);
  Key read_only;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", &read_only, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(read_only.get(), nullptr), ERROR_ACCESS_DENIED);  // needs DELETE
  // This handle was opened with KEY_ALL_ACCESS, which includes DELETE, so the same call that
  // failed on read_only succeeds.
  EXPECT_EQ(RegDeleteTreeW(clsid.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubkeyNames(clsid.get()).empty());
  EXPECT_TRUE(ValueNames(clsid.get()).empty());
  Key still;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", &still), ERROR_SUCCESS);
}

// Rights are checked on the handle; opening an existing key needs none on
// the parent, creating a new one needs KEY_CREATE_SUB_KEY.
TEST_F(KeyTest, HandleRights) {
  Key setup;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\R\\Child", &setup), ERROR_SUCCESS);
  // The value sits on Child, not on R, which matters for the query in the loop.
  ASSERT_EQ(SetSz(setup.get(), L"v", L"x"), ERROR_SUCCESS);

  struct Case {
    REGSAM sam;
    // The status expected from each kind of call on a handle opened with `sam`; 0 is
    // ERROR_SUCCESS.
    LSTATUS query, set, enum_keys, create_new, open_existing;
  } cases[] = {
      {KEY_READ, 0, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0},
      {KEY_READ | KEY_WOW64_64KEY, 0, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0},
      {KEY_WRITE, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0, 0},
      {KEY_QUERY_VALUE, 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0},
      {KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED, 0},
      {KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, 0},
      {KEY_ALL_ACCESS | KEY_WOW64_32KEY, 0, 0, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sam 0x" << std::hex << c.sam);
    Key h;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\R", &h, c.sam), ERROR_SUCCESS);
    DWORD size = 0;
    // R has no value v, so a handle that may query gets as far as ERROR_FILE_NOT_FOUND, while one
    // that may not is refused before the lookup.
    EXPECT_EQ(RegQueryValueExW(h.get(), L"v", nullptr, nullptr, nullptr, &size),
              c.query ? c.query : ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              c.query);
    // Setting and deleting need the same right. Where both succeed, the pair leaves R without a
    // value for the next row.
    EXPECT_EQ(SetSz(h.get(), L"w", L"y"), c.set);
    EXPECT_EQ(RegDeleteValueW(h.get(), L"w"), c.set);
    wchar_t name[16];
    DWORD cch = 16;
    EXPECT_EQ(RegEnumKeyExW(h.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), c.enum_keys);
    Key made, opened;
    // Each row needs a name not used before: one made by an earlier row would merely be opened,
    // which takes no right, and the refusal would not show.
    std::wstring fresh = L"New" + std::to_wstring(n++);
    EXPECT_EQ(Create(h.get(), fresh.c_str(), &made), c.create_new);
    // Finds Child in other case, so this Create only opens and must succeed in every row, even
    // without KEY_CREATE_SUB_KEY.
    EXPECT_EQ(Create(h.get(), L"child", &opened), c.open_existing);
  }
}

TEST_F(KeyTest, HandlesAndPredefinedKeys) {
  // Closing a predefined key reports success but does not end its use, as the Create further down
  // shows.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The predefined keys read as negative handle values and still work.
  EXPECT_LT(reinterpret_cast<intptr_t>(HKEY_CLASSES_ROOT), 0);
  Key k;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software", &k), ERROR_SUCCESS);

  // Opening a predefined key with no path gives back the predefined handle itself, not a new one.
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, HKEY_CURRENT_USER);

  // A raw handle rather than a Key, because the test closes it itself and goes on using the stale
  // value.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  // A second close is reported as an error, and so is every other use of the closed handle below.
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(h, L"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetSz(h, L"v", L"x"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // A value that no open or create call returned must be refused as a handle before the path is
  // looked at.
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(uintptr_t(0x1234567)), L"x", 0, KEY_READ, &h),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// A handle names its key by path: once the key is deleted (here through
// another handle), calls on it fail with ERROR_KEY_DELETED.
TEST_F(KeyTest, HandleOfADeletedKey) {
  Key held;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Doomed", &held), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(held.get(), L"v", L"x"), ERROR_SUCCESS);
  // Deletes by path from the predefined key, so held stays open and still refers to the deleted
  // key.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Doomed"), ERROR_SUCCESS);

  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(held.get(), L"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // Writing must not bring the key back; the Open near the end confirms that it is still missing.
  EXPECT_EQ(SetSz(held.get(), L"v", L"x"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(held.get(), L"v"), ERROR_KEY_DELETED);
  wchar_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(held.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(held.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  Key sub;
  EXPECT_EQ(Open(held.get(), L"x", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(Create(held.get(), L"x", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyW(held.get(), L"x"), ERROR_KEY_DELETED);
  // Nothing was made again by those calls.
  Key none;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Doomed", &none), ERROR_FILE_NOT_FOUND);
  // The handle itself is still valid and can be closed. release() takes it out of the Key, whose
  // destructor would otherwise close it again.
  EXPECT_EQ(RegCloseKey(held.release()), ERROR_SUCCESS);
}

TEST_F(KeyTest, QueryInfoCountsAndLongestNames) {
  Key k, sub;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Info", &k), ERROR_SUCCESS);
  ASSERT_EQ(Create(k.get(), L"abc", &sub), ERROR_SUCCESS);
  ASSERT_EQ(Create(k.get(), L"abcdefg", &sub), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"Name12", L"0123456789"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), L"n", 1), ERROR_SUCCESS);
  // None of the expected results is 9, so an output the call did not fill in would be noticed.
  DWORD subkeys = 9, max_subkey = 9, max_class = 9, values = 9, max_name = 9, max_data = 9, sd = 9;
  FILETIME ft{1, 1};
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, &max_subkey, &max_class, &values,
                             &max_name, &max_data, &sd, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  // Longest subkey name, "abcdefg", counted in characters without a terminator.
  EXPECT_EQ(max_subkey, 7u);
  EXPECT_EQ(max_class, 0u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 6u);
  // Data is measured in bytes with its terminator: ten digits and one terminator make 11
  // characters, more than the 4 bytes of the DWORD.
  EXPECT_EQ(max_data, 11 * sizeof(wchar_t));
  EXPECT_EQ(sd, 0u);
  EXPECT_EQ(ft.dwLowDateTime | ft.dwHighDateTime, 0u);
}

}  // namespace
}  // namespace hv::reg_test
