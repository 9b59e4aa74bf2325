// What DllRegisterServer writes for the control and DllUnregisterServer
// takes away again.
#include "control_fixture.h"
#include "winreg.h"

namespace pictolink::test {
namespace {

// The default (or named) string value of HKEY_CLASSES_ROOT\<key>, or
// "(missing)".
std::wstring Value(const std::wstring& key, const wchar_t* name = nullptr) {
  HKEY h = nullptr;
  // A key that does not open and a key without the asked value give different texts, so a test can
  // tell an absent key from a bare one.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"(missing)";
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer, type = 0;
  // The size goes in as bytes; a value too big for the buffer makes the query fail and reads as
  // "(no value)".
  LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"(no value)";
}

// Each row is read back through Value after the fixture's SetUp has registered the module. Rows
// expecting "(no value)" check marker keys, which must exist but carry no default value.
TEST_F(ControlTest, RegistrationWritesTheClassAsAnInvisibleControlAndUnregistrationRemovesIt) {
  const std::wstring clsid = L"CLSID\\{33F660FF-19B1-4CB4-A4FB-D11646AA42EB}";
  const std::wstring module = std::filesystem::path(PICTOLINK_MODULE).wstring();
  struct Case {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  } cases[] = {
      {L"Halvorn.Pictolink80.1", nullptr, L"Pictolink 8.0 Class"},
      {L"Halvorn.Pictolink80.1\\CLSID", nullptr, L"{33F660FF-19B1-4CB4-A4FB-D11646AA42EB}"},
      {L"Halvorn.Pictolink80.1\\Insertable", nullptr, L"(no value)"},
      {L"Halvorn.Pictolink80", nullptr, L"Pictolink 8.0 Class"},
      {L"Halvorn.Pictolink80\\CurVer", nullptr, L"Halvorn.Pictolink80.1"},
      {clsid, nullptr, L"Pictolink 8.0 Class"},
      {clsid + L"\\ProgID", nullptr, L"Halvorn.Pictolink80.1"},
      {clsid + L"\\VersionIndependentProgID", nullptr, L"Halvorn.Pictolink80"},
      {clsid + L"\\Programmable", nullptr, L"(no value)"},
      {clsid + L"\\Control", nullptr, L"(no value)"},
      {clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {clsid + L"\\ToolboxBitmap32", nullptr, module + L", 101"},
      {clsid + L"\\MiscStatus", nullptr, L"0"},
      {clsid + L"\\MiscStatus\\1", nullptr, L"0132497"},
      {clsid + L"\\TypeLib", nullptr, L"{DC219E1B-AF68-4746-A543-47B3A067C5F7}"},
      {clsid + L"\\Version", nullptr, L"8.0"},
      {L"TypeLib\\{DC219E1B-AF68-4746-A543-47B3A067C5F7}\\8.0", nullptr, L"pictolink 8.0 Type Library"},
  };
  // The key is narrowed character by character for the failure message, which works because the
  // keys are plain ASCII.
  for (const auto& c : cases) EXPECT_EQ(Value(c.key, c.name), c.value) << std::string(c.key.begin(), c.key.end());
  EXPECT_NE(Value(clsid + L"\\InprocServer32"), L"(missing)");

  auto unregister = reinterpret_cast<HRESULT (*)()>(GetProcAddress(pictolink_, "DllUnregisterServer"));
  ASSERT_TRUE(unregister);
  EXPECT_EQ(unregister(), S_OK);
  // The length printed on failure tells the two ProgIDs apart: 21 characters for the versioned
  // one, 19 for the other.
  for (const wchar_t* key : {L"Halvorn.Pictolink80.1", L"Halvorn.Pictolink80"})
    EXPECT_EQ(Value(key), L"(missing)") << std::wstring(key).size();
  EXPECT_EQ(Value(clsid), L"(missing)");
  CComPtr<IPictolink> control;
  // The module is still loaded in this process, so creation has to fail because the ProgID no
  // longer leads to a class.
  EXPECT_NE(control.CoCreateInstance(L"Halvorn.Pictolink80", nullptr, CLSCTX_INPROC_SERVER), S_OK);
}

}  // namespace
}  // namespace pictolink::test
