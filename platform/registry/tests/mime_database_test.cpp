// HKEY_CLASSES_ROOT\.<extension> answered from the system's MIME database
// for extensions nobody registered.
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
