// The registrar runs registry scripts: keys, values, replacements and the
// ForceRemove / NoRemove / Delete rules, and refuses scripts that do not
// parse without writing anything.
#include <string>

#include "gtest/gtest.h"
#include "hvregtext.h"
#include "hvtesting/scoped_registry.h"
#include "statreg.h"

namespace {

// A failed read comes back as "<missing>", so a test can tell a key that is gone from one whose
// text is empty.
std::wstring Read(const wchar_t* path, const wchar_t* name = nullptr) {
  std::wstring text;
  LSTATUS st = hv::RegReadText(HKEY_CURRENT_USER, path, name, &text);
  return st == ERROR_SUCCESS ? text : L"<missing>";
}

// A raw literal, so quotes and backslashes reach the parser as written. Inside a quoted string ''
// stands for one quote and %% for one percent sign: with MODULE as /lib/x.so, '%MODULE%\100%%'
// becomes /lib/x.so\100%.
const wchar_t* kScript = LR"(
HKCU
{
  NoRemove Software
  {
    ForceRemove Test.Thing.1 = s 'It''s a %NAME%'
    {
      CLSID = s '{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4010}'
      val Count = d '0x2A'
      val Path = s '%MODULE%\100%%'
      'Quoted Key' = s ''
    }
    Delete Stale
  }
}
)";

TEST(Registrar, RegistersAndUnregistersAScript) {
  hv::test::ScopedRegistry registry;
  // Both keys must exist before the script runs; otherwise the "<missing>" checks below would pass
  // even if ForceRemove and Delete did nothing.
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, L"Software\\Test.Thing.1\\Old", nullptr, L"x"), ERROR_SUCCESS);
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, L"Software\\Stale\\Sub", nullptr, L"x"), ERROR_SUCCESS);
  hv::atl::Replacements r{{L"NAME", L"thing"}, {L"MODULE", L"/lib/x.so"}};
  ASSERT_EQ(hv::atl::RunRegistryScript(kScript, r, true), S_OK);
  EXPECT_EQ(Read(L"Software\\Test.Thing.1"), L"It's a thing");
  EXPECT_EQ(Read(L"Software\\Test.Thing.1\\CLSID"), L"{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4010}");
  EXPECT_EQ(Read(L"Software\\Test.Thing.1", L"Path"), L"/lib/x.so\\100%");
  // Without val the entry is a subkey and the text its default value, hence the read by path and
  // not by name. The empty result also proves that the key was made.
  EXPECT_EQ(Read(L"Software\\Test.Thing.1\\Quoted Key"), L"");
  EXPECT_EQ(Read(L"Software\\Test.Thing.1\\Old"), L"<missing>");  // ForceRemove cleared it
  EXPECT_EQ(Read(L"Software\\Stale\\Sub"), L"<missing>");        // Delete
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Test.Thing.1", 0, KEY_READ, &key), ERROR_SUCCESS);
  // size goes in as the room in value, in bytes; the script's 0x2A is 2 * 16 + 10 = 42.
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(key, L"Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 42u);

  // A sibling the script never mentions: it can survive only if unregistering leaves Software
  // itself in place.
  ASSERT_EQ(hv::RegWriteText(HKEY_CURRENT_USER, L"Software\\Other", nullptr, L"kept"), ERROR_SUCCESS);
  ASSERT_EQ(hv::atl::RunRegistryScript(kScript, r, false), S_OK);
  EXPECT_EQ(Read(L"Software\\Test.Thing.1"), L"<missing>");
  EXPECT_EQ(Read(L"Software\\Other"), L"kept");  // NoRemove Software stays
  // Unregistering again finds nothing to remove and is no failure.
  EXPECT_EQ(hv::atl::RunRegistryScript(kScript, r, false), S_OK);
}

TEST(Registrar, ScriptsThatDoNotParseWriteNothing) {
  hv::test::ScopedRegistry registry;
  hv::atl::Replacements r{{L"MODULE", L"/m.so"}};
  // Each script has one fault, among them an unclosed string or brace, an unknown root, type
  // letter or replacement, and a val without a name. The last has a complete first block and a
  // fault in the second, so A stays unwritten only if the whole text is parsed before the first
  // write.
  for (const wchar_t* bad : {
           L"HKCU { Software { A = s 'unterminated } }",
           L"HKCU { Software { A = s 'x' } ",
           L"HKXX { A }",
           L"HKCU { Software { A = q 'x' } }",
           L"HKCU { Software { A = s '%UNKNOWN%' } }",
           L"HKCU { Software { val = s 'x' } }",
           L"HKCU { Software { A = s 'ok' } } HKCU { B = s }",
       }) {
    SCOPED_TRACE(testing::Message() << std::string(bad, bad + std::wcslen(bad)));
    EXPECT_EQ(hv::atl::RunRegistryScript(bad, r, true), DISP_E_EXCEPTION);
    EXPECT_EQ(Read(L"Software\\A"), L"<missing>");
  }
}

}  // namespace
