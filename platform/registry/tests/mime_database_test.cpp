// HKEY_CLASSES_ROOT\.<extension> answered from the system's MIME database
// for extensions nobody registered.
#include <algorithm>

#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

TEST(MimeDatabase, AnswersForExtensionsNobodyRegistered) {
  hv::test::ScopedRegistry registry;
  Key pdf;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L".PDF", &pdf), ERROR_SUCCESS);
  EXPECT_EQ(GetText(pdf.get(), L"Content Type"), L"application/pdf");
  EXPECT_EQ(GetText(pdf.get(), L"Other"), L"<error 2>");
  // Read-only: the key exists only as the database's answer.
  const wchar_t text[] = L"x";
  EXPECT_EQ(RegSetValueExW(pdf.get(), L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_INVALID_HANDLE);
  Key write;
  EXPECT_EQ(Open(HKEY_CLASSES_ROOT, L".pdf", &write, KEY_ALL_ACCESS), ERROR_FILE_NOT_FOUND);
  for (const wchar_t* name : {L".hv-unregistered", L".pdf\\sub", L"pdf", L".", L"..pdf"}) {
    Key none;
    EXPECT_EQ(Open(HKEY_CLASSES_ROOT, name, &none), ERROR_FILE_NOT_FOUND) << name;
  }
}

TEST(MimeDatabase, EnumerationGivesTheOneValue) {
  hv::test::ScopedRegistry registry;
  Key pdf;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L".pdf", &pdf), ERROR_SUCCESS);
  // The name buffer is output only: what it holds before the call (here
  // no terminator at all) plays no part.
  wchar_t name[32];
  std::fill(std::begin(name), std::end(name), L'x');
  DWORD cch = 32, type = REG_NONE, cb = 0;
  ASSERT_EQ(RegEnumValueW(pdf.get(), 0, name, &cch, nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, cch), L"Content Type");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, sizeof(L"application/pdf"));
  cch = 4;
  EXPECT_EQ(RegEnumValueW(pdf.get(), 0, name, &cch, nullptr, nullptr, nullptr, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(ValueNames(pdf.get()), std::vector<std::wstring>{L"Content Type"});
}

TEST(MimeDatabase, ARegisteredKeyWins) {
  hv::test::ScopedRegistry registry;
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Classes\\.pdf", &k), ERROR_SUCCESS);
  ASSERT_EQ(SetSz(k.get(), L"Content Type", L"application/x-own"), ERROR_SUCCESS);
  Key pdf;
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L".pdf", &pdf), ERROR_SUCCESS);
  EXPECT_EQ(GetText(pdf.get(), L"Content Type"), L"application/x-own");
}

}  // namespace
}  // namespace hv::reg_test
