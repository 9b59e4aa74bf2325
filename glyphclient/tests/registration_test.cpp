// The module's registration in a private registry: the six classes, the
// application id, and their removal.
#include "fixture.h"

namespace glyphclient::test {
namespace {

// One row holds what the registry should say about one class, compared as text.
struct ClassCase {
  const wchar_t* prog_id;
  const wchar_t* clsid;
  const wchar_t* description;
  const wchar_t* threading;
  bool control;  // registered with the control's entries
};

// The test reads at once, so the classes must already be registered when the fixture's setup ends.
// It checks every row, unregisters through the module's own export, then looks for the same keys
// again.
TEST_F(ClientTest, RegistrationWritesEveryClassAndTheApplicationIdAndRemovesThem) {
  const ClassCase classes[] = {
      {L"glyphclient.KSProcess", L"{2fcae440-b89d-449c-b284-63e9249dfa44}", L"glyphclient Class", L"Apartment", true},
      {L"glyphclient.KSExtractionProcess", L"{694306fa-37e2-44c1-a51f-4cfff2fb8c65}", L"glyphclient Class",
       L"Apartment", true},
      {L"GlyphturnWrapper80.KSProcess", L"{0829caa7-29fe-47b8-8361-ff16a25ded2f}", L"Glyphturn Class", L"Apartment",
       true},
      {L"GlyphzoneWrapperEx.KSProcessEx", L"{0204eedb-3ea1-4fb1-a05e-3de7f898f632}",
       L"OCRKSExtractionProcessEx Class", L"Both", false},
      {L"GlyphturnWrapperEx.KSProcessEx", L"{2035f041-e34d-4c99-a783-8898ef503aba}", L"GlyphturnWrapperEx Class",
       L"Both", false},
      {L"glyphclientEx.KSProcessEx", L"{608074c7-4d09-42d7-ba42-4f70cf70a61d}", L"OCRKSProcessEx Class", L"Both",
       false}};
  // A failed read becomes "(missing)", so an absent key can be compared like any other value.
  auto text = [](const std::wstring& key, const wchar_t* value = nullptr) {
    std::wstring out;
    return hv::RegReadText(HKEY_CLASSES_ROOT, key, value, &out) == ERROR_SUCCESS ? out : L"(missing)";
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(Narrow(c.prog_id));
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CLSID"), c.clsid);
    // The unversioned name points to its first version, as glyphclient.KSProcess does to
    // glyphclient.KSProcess.1.
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CurVer"), std::wstring(c.prog_id) + L".1");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid)), c.description);
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid) + L"\\InprocServer32", L"ThreadingModel"), c.threading);
    // The three rows marked false must have no such key, so a control entry written for them fails
    // too.
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid) + L"\\MiscStatus\\1"), c.control ? L"132497" : L"(missing)");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid) + L"\\TypeLib"), L"{e5b1bcbe-9ea6-4f0c-b463-55ce77a652ae}");
  }
  const std::wstring appid = L"{1ad416c5-9e67-473e-b3ab-bad241bcfb2d}";
  EXPECT_EQ(text(L"AppID\\" + appid), L"glyphclient");
  EXPECT_EQ(text(L"AppID\\glyphclient.DLL", L"AppID"), appid);
  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(modules_[1], "DllUnregisterServer"));
  // Without a successful removal the checks below would mean nothing, so the test stops here.
  ASSERT_EQ(unreg(), S_OK);
  // The first loop saw these keys filled, so "(missing)" now shows removal and not a key that was
  // never written.
  for (const auto& c : classes) {
    EXPECT_EQ(text(std::wstring(c.prog_id) + L"\\CLSID"), L"(missing)");
    EXPECT_EQ(text(L"CLSID\\" + std::wstring(c.clsid)), L"(missing)");
  }
  EXPECT_EQ(text(L"AppID\\" + appid), L"(missing)");
}

}  // namespace
}  // namespace glyphclient::test
