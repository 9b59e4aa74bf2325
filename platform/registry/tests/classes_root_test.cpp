// HKEY_CLASSES_ROOT: the per-user classes over the machine's, key by key.
#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

class ClassesRootTest : public ::testing::Test {
 protected:
  // Puts a key with a default value into one tree's Software\Classes.
  void Put(HKEY tree, const std::wstring& path, const std::wstring& text) {
    Key k;
    ASSERT_EQ(Create(tree, (L"Software\\Classes\\" + path).c_str(), &k), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k.get(), nullptr, text), ERROR_SUCCESS);
  }
  std::wstring Read(HKEY tree, const std::wstring& path, const wchar_t* value = nullptr) {
    Key k;
    if (LSTATUS e = Open(tree, path.c_str(), &k)) return L"<error " + std::to_wstring(e) + L">";
    return GetText(k.get(), value);
  }
  hv::test::ScopedRegistry registry_;
};

TEST_F(ClassesRootTest, ReadsPreferThePerUserKey) {
  Put(HKEY_LOCAL_MACHINE, L".pdf", L"machine");
  Put(HKEY_LOCAL_MACHINE, L"repoclient.Database\\CLSID", L"{m}");
  Put(HKEY_CURRENT_USER, L"repoclient.Database\\CLSID", L"{u}");
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.pdf", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"Content Type", L"application/pdf"), ERROR_SUCCESS);

  // Read the way the activation and content-type lookups open keys.
  constexpr REGSAM kRead = KEY_READ | KEY_WOW64_64KEY;
  static_assert(kRead == 0x20119u);
  Key pdf;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L".PDF", &pdf, kRead), ERROR_SUCCESS);
  EXPECT_EQ(GetText(pdf.get(), L"content type"), L"application/pdf");
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"repoclient.Database\\CLSID"), L"{u}");

  // Values are not merged one by one: a per-user key hides the machine
  // key's values.
  Put(HKEY_CURRENT_USER, L".pdf", L"user");
  EXPECT_EQ(GetText(pdf.get(), nullptr), L"user");
  EXPECT_EQ(GetText(pdf.get(), L"Content Type"), L"<error 2>");
  Key none;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L".hv-unregistered", &none), ERROR_FILE_NOT_FOUND);
}

TEST_F(ClassesRootTest, SubkeysAreTheUnionOfBothTrees) {
  Put(HKEY_LOCAL_MACHINE, L"CLSID\\{b}", L"");
  Put(HKEY_LOCAL_MACHINE, L"CLSID\\{C}", L"");
  Put(HKEY_CURRENT_USER, L"clsid\\{a}", L"");
  Put(HKEY_CURRENT_USER, L"clsid\\{c}", L"");
  Put(HKEY_LOCAL_MACHINE, L".txt", L"");
  Key clsid;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L"CLSID", &clsid), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(clsid.get()), (std::vector<std::wstring>{L"{a}", L"{b}", L"{c}"}));
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(clsid.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 3u);
  // The root of the view: the per-user name wins.
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), (std::vector<std::wstring>{L".txt", L"clsid"}));
}

TEST_F(ClassesRootTest, EmptyView) {
  EXPECT_TRUE(SubkeyNames(HKEY_CLASSES_ROOT).empty());
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  Key k;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L"CLSID", &k), ERROR_FILE_NOT_FOUND);
}

// New keys go to the machine tree; values go to the key the view resolves to.
TEST_F(ClassesRootTest, WritesGoWhereWindowsPutsThem) {
  Key prog;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"zonebook.KSData.1\\CLSID", &prog, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  ASSERT_EQ(SetSz(prog.get(), nullptr, L"{d}"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\zonebook.KSData.1\\CLSID"), L"{d}");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Classes\\zonebook.KSData.1"), L"<error 2>");

  // A key that exists per user takes the values written through the view.
  Put(HKEY_CURRENT_USER, L"AppID\\x", L"user");
  Put(HKEY_LOCAL_MACHINE, L"AppID\\x", L"machine");
  Key appid;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"AppID\\x", &appid, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  ASSERT_EQ(SetSz(appid.get(), L"AppID", L"{1}"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Classes\\AppID\\x", L"AppID"), L"{1}");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID\\x", L"AppID"), L"<error 2>");
  EXPECT_EQ(GetText(appid.get(), L"AppID"), L"{1}");

  // Values set on the root of the view go to the machine's Software\Classes
  // when there is no per-user one.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software"), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(HKEY_CLASSES_ROOT, nullptr, L"root"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes"), L"root");
}

// Deleting through the view removes the key it resolves to; the machine
// key then shows through.
TEST_F(ClassesRootTest, DeletesActOnTheResolvedKey) {
  Put(HKEY_CURRENT_USER, L"glyphwest.KSProcess\\CurVer", L"u");
  Put(HKEY_LOCAL_MACHINE, L"glyphwest.KSProcess\\CurVer", L"m");
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess\\CurVer"), L"m");
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess\\CurVer"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"glyphwest.KSProcess"), ERROR_FILE_NOT_FOUND);

  Put(HKEY_LOCAL_MACHINE, L"x", L"m");
  Key x;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L"x", &x, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(x.get(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\x"), L"<error 2>");
  // The handle stays good while either tree has the key.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\x"), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(x.get(), nullptr, L"again"), ERROR_KEY_DELETED);
}

}  // namespace
}  // namespace hv::reg_test
