// The module's registration in a private registry: the three classes, the
// application id, and their removal.
#include "fixture.h"

namespace glyphclient::test {
namespace {

struct ClassCase {
  const wchar_t* prog_id;
  const wchar_t* clsid;
  const wchar_t* description;
};

TEST_F(ClientTest, RegistrationWritesEveryClassAndTheApplicationIdAndRemovesThem) {
  const ClassCase classes[] = {
      {L"glyphclient.KSProcess", L"{2fcae440-b89d-449c-b284-63e9249dfa44}", L"glyphclient Class"},
      {L"glyphclient.KSExtractionProcess", L"{694306fa-37e2-44c1-a51f-4cfff2fb8c65}", L"glyphclient Class"},
      {L"GlyphturnWrapper80.KSProcess", L"{0829caa7-29fe-47b8-8361-ff16a25ded2f}", L"Glyphturn Class"}};
  auto text = [](const std::wstring& key, const wchar_t* value = nullptr) {
    std::wstring out;
    return hv::RegReadText(HKEY_CLASSES_ROOT, key, value, &out) == ERROR_SUCCESS ? out : L"(missing)";
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(Narrow(c.prog_id));
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CLSID"), c.clsid);
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CurVer"), std::wstring(c.prog_id) + L".1");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid)), c.description);
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid) + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid) + L"\\MiscStatus\\1"), L"132497");
  }
  const std::wstring appid = L"{1ad416c5-9e67-473e-b3ab-bad241bcfb2d}";
  EXPECT_EQ(text(L"AppID\\" + appid), L"glyphclient");
  EXPECT_EQ(text(L"AppID\\glyphclient.DLL", L"AppID"), appid);
  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(modules_[1], "DllUnregisterServer"));
  ASSERT_EQ(unreg(), S_OK);
  for (const auto& c : classes) {
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CLSID"), L"(missing)");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid)), L"(missing)");
  }
  EXPECT_EQ(text(L"AppID\\" + appid), L"(missing)");
}

}  // namespace
}  // namespace glyphclient::test
