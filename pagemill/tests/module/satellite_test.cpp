// The satellite resource library of the profile's language: with
// "Language" FRANCAIS (its first three letters count) and
// libpagemillFRA.DLL beside the module, error descriptions come from the
// satellite's table.
#include <gtest/gtest.h>

#include "module_fixture.h"
#include "winreg.h"

namespace pagemill::test {
namespace {

class FrenchProfile : public ModuleTest {
 protected:
  void SetUp() override {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const wchar_t value[] = L"FRANCAIS";
    RegSetValueExW(k, L"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(k);
    ModuleTest::SetUp();
  }
};

TEST_F(FrenchProfile, DescriptionsComeFromTheSatellite) {
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  CComPtr<IDocumentExporter> e = NewExporter();
  e->put_Format(DOCUMENT_FORMAT_ELECTRONICFILE);
  CComPtr<IHVDocument> doc = NewDocument(L"empty");
  ASSERT_EQ(e->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
  CComVariant out;
  EXPECT_EQ(e->Export(&out), HRESULT(0x80041A62u));
  EXPECT_EQ(ErrorDescription(), L"Aucune donn\u00e9e n'est disponible.");
}

}  // namespace
}  // namespace pagemill::test
