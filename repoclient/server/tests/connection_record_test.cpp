/*
 * Pins down the fixed byte layout in which a saved connection is stored, by writing a sample,
 * checking bytes at literal offsets and reading it back. WriteSavedConnection and
 * ReadSavedConnection are inverses as long as the key setting is unchanged between them. The
 * record opens and closes with the same magic, keeps names and addresses as zero-terminated
 * UTF-16, and holds token and password behind an enciphered flag and a length. Records with clear
 * secrets are still read, while damaged ones and texts that do not fit raise an HRESULT. A changed
 * offset here means that records already saved can no longer be read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hvguid.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/thrown.h"
#include "wire/error_codes.h"
#include "server/connection_record.h"
#include "winreg.h"

namespace repoclient {
namespace {

SavedConnection Sample() {
  SavedConnection s;
  s.userName = L"alice";
  s.repositoryName = L"Main";
  s.serverName = L"host.example";
  s.baseUrl = L"http://host.example:8080/hv/Main/";
  s.token = L"tok-123";
  s.password = L"s3cret";
  s.localEngine = true;
  s.repositoryGuid = hv::GuidLiteral("6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8");
  s.port = 8080;
  s.notificationPort = 5051;
  s.sessionTimeout = 600;
  s.shared = true;
  return s;
}

uint32_t U32(const SavedConnectionBytes& r, size_t at) {
  // Reads four bytes, lowest first. The top byte is cast before the shift because it would
  // otherwise be promoted to a signed int, and a value of 0x80 or more would run into the sign
  // bit.
  return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
}

void PutText(SavedConnectionBytes& r, size_t at, const std::wstring& text) {
  // Writes only the low byte of each unit, two bytes apart, and no terminator. It therefore suits
  // ASCII text in a zeroed record: "bob" at 12 fills bytes 12, 14 and 16, and the zeros around
  // them complete the UTF-16.
  for (size_t i = 0; i < text.size(); ++i) r[at + 2 * i] = static_cast<uint8_t>(text[i]);
}

class Record : public ::testing::Test {
 protected:
  // Built anew for each test, because the key used for the secrets can be set in the registry and
  // one test below writes it.
  hv::test::ScopedRegistry registry;
};

TEST_F(Record, LayoutAndRoundTrip) {
  SavedConnectionBytes r = WriteSavedConnection(Sample());
  EXPECT_EQ(std::memcmp(&r[0], "H\0V\0S\0C\0\0\0", 10), 0);
  EXPECT_EQ(std::memcmp(&r[2106], "H\0V\0S\0C\0\0\0", 10), 0);
  EXPECT_EQ(std::memcmp(&r[12], "a\0l\0i\0c\0e\0\0\0", 12), 0);
  EXPECT_EQ(std::memcmp(&r[268], "M\0a\0i\0n\0\0\0", 10), 0);
  EXPECT_EQ(r[1548], 1);  // token enciphered
  EXPECT_EQ(r[1812], 1);  // password enciphered
  // The enciphered token is a whole number of 8-byte blocks, so the stored length is not the
  // length of the text.
  EXPECT_EQ(U32(r, 1552) % 8, 0u);
  EXPECT_EQ(r[2074], 1);
  EXPECT_EQ(U32(r, 2092), 8080u);
  EXPECT_EQ(U32(r, 2096), 5051u);
  EXPECT_EQ(U32(r, 2100), 600u);
  EXPECT_EQ(r[2104], 0);
  EXPECT_EQ(r[2105], 1);
  // The secrets are not in the record as they stand.
  std::string bytes(r.begin(), r.end());
  // The literal is split after the first zero because "\03" would be read as one octal escape. The
  // explicit length, 11, keeps the embedded zeros in the search text.
  EXPECT_EQ(bytes.find(std::string("s\0" "3\0c\0r\0e\0t", 11)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("t\0o\0k\0-", 7)), std::string::npos);

  SavedConnection back = ReadSavedConnection(r);
  SavedConnection expected = Sample();
  EXPECT_EQ(back.userName, expected.userName);
  EXPECT_EQ(back.token, expected.token);
  EXPECT_EQ(back.password, expected.password);
  EXPECT_EQ(back.baseUrl, expected.baseUrl);
  EXPECT_EQ(back.port, expected.port);
  EXPECT_TRUE(back.shared && back.localEngine);
  EXPECT_EQ(std::memcmp(&back.repositoryGuid, &expected.repositoryGuid, sizeof(GUID)), 0);

  SavedConnectionBytes again = WriteSavedConnection(Sample());
  // Two saves of the same data must differ in bytes 10 and 11 or in the first 16 bytes of the
  // enciphered token, so callers cannot compare records bytewise to find equal connections.
  EXPECT_FALSE(again[10] == r[10] && again[11] == r[11] &&
               std::memcmp(&again[1556], &r[1556], 16) == 0);
}

TEST_F(Record, AWindowsLoginKeepsNoPassword) {
  SavedConnection windows = Sample();
  windows.userName.clear();
  windows.password.clear();
  SavedConnectionBytes r = WriteSavedConnection(windows);
  // With no user name and no password the password part stays unflagged with length 0, while the
  // token is enciphered as usual.
  EXPECT_EQ(r[1812], 0);
  EXPECT_EQ(U32(r, 1816), 0u);
  EXPECT_EQ(r[1548], 1);
  SavedConnection back = ReadSavedConnection(r);
  EXPECT_TRUE(back.password.empty());
  EXPECT_EQ(back.token, L"tok-123");
}

TEST_F(Record, ARecordInTheClearLayoutIsRead) {
  // The zeroed record leaves both enciphered flags and both lengths at 0. The token is then taken
  // as plain zero-terminated text, whereas a length of 0 under a set flag is refused in the next
  // test.
  SavedConnectionBytes r{};
  PutText(r, 0, L"HVSC");
  PutText(r, 2106, L"HVSC");
  PutText(r, 12, L"bob");
  PutText(r, 268, L"Repo");
  PutText(r, 524, L"srv");
  PutText(r, 1036, L"http://srv/hv/Repo/");
  PutText(r, 1556, L"plain-token");
  r[2092] = 0x50;  // port 80
  r[2105] = 1;
  SavedConnection back = ReadSavedConnection(r);
  EXPECT_EQ(back.userName, L"bob");
  EXPECT_EQ(back.repositoryName, L"Repo");
  EXPECT_EQ(back.serverName, L"srv");
  EXPECT_EQ(back.token, L"plain-token");
  EXPECT_EQ(back.port, 80u);
  EXPECT_TRUE(back.shared);
}

TEST_F(Record, DamagedRecordsAreRefused) {
  SavedConnectionBytes good = WriteSavedConnection(Sample());
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"leading magic", 0, 'X'},
      {"trailing magic", 2106, 'X'},
      {"terminator of the magic", 8, 1},
      {"token length 0", 1552, 0},
      {"token length over its field", 1553, 2},
      {"password length over its field", 1817, 1},
  };
  for (const Case& c : cases) {
    SavedConnectionBytes r = good;
    // Writing one byte cannot clear the length, so all four bytes are zeroed first.
    if (c.at == 1552) std::memset(&r[1552], 0, 4);
    r[c.at] = c.value;
    EXPECT_EQ(hv::test::Thrown([&] { ReadSavedConnection(r); }), E_INVALIDARG) << c.what;
  }
  // The type has a fixed size, so a cut-off record shows up as zeros after byte 100; the leading
  // magic is right but the trailing one is missing.
  SavedConnectionBytes shortRecord{};
  std::memcpy(shortRecord.data(), good.data(), 100);
  EXPECT_EQ(hv::test::Thrown([&] { ReadSavedConnection(shortRecord); }), E_INVALIDARG);
}

TEST_F(Record, TextsAndSecretsThatDoNotFitAreNotSaved) {
  const HRESULT kDoesNotFit = static_cast<HRESULT>(0x8007007Au);
  SavedConnection s = Sample();
  s.userName.assign(128, L'u');  // 256 bytes with no room for the 0 character
  EXPECT_EQ(hv::test::Thrown([&] { WriteSavedConnection(s); }), kDoesNotFit);
  s = Sample();
  s.password.assign(123, L'p');  // fits in the clear, not once enciphered
  EXPECT_EQ(hv::test::Thrown([&] { WriteSavedConnection(s); }), kDoesNotFit);
  // 122 characters is the longest password that saves, so the pair of checks fixes the bound
  // exactly.
  s.password.assign(122, L'p');
  EXPECT_EQ(ReadSavedConnection(WriteSavedConnection(s)).password, s.password);
}

// Every character goes into the record's UTF-16 and comes back: those
// outside the Basic Multilingual Plane as one surrogate pair each, in the
// clear fields and in the enciphered ones; the bound counts units.
TEST_F(Record, CharactersOutsideTheBasicPlaneTravelAsSurrogatePairs) {
  const std::wstring clef = L"\U0001D11E";  // MUSICAL SYMBOL G CLEF
  SavedConnection s = Sample();
  s.userName = L"a" + clef;
  s.password = clef + L"pw" + clef;
  s.token = L"t" + clef;
  SavedConnectionBytes r = WriteSavedConnection(s);
  // U+1D11E less 0x10000 is 0xD11E. Its upper ten bits, 0x34, give the unit D834 and its lower
  // ten, 0x11E, give DD1E, each stored low byte first.
  const uint8_t user[] = {'a', 0, 0x34, 0xD8, 0x1E, 0xDD, 0, 0};
  EXPECT_EQ(std::memcmp(&r[12], user, sizeof user), 0);
  SavedConnection back = ReadSavedConnection(r);
  EXPECT_EQ(back.userName, s.userName);
  EXPECT_EQ(back.password, s.password);
  EXPECT_EQ(back.token, s.token);

  // 127 units with the 0 character fill the user field: 63 pairs and one
  // more character fit, 64 pairs do not.
  s = Sample();
  for (int i = 0; i < 63; ++i) s.userName += clef;
  // Drops the sample's "alice" and keeps the 63 clefs, each a single wchar_t here. With the x that
  // makes 63 * 2 + 1 = 127 units.
  s.userName = s.userName.substr(s.userName.size() - 63) + L"x";
  EXPECT_EQ(ReadSavedConnection(WriteSavedConnection(s)).userName, s.userName);
  // Replacing the x by a clef gives 64 * 2 = 128 units, which leaves no room for the 0 character,
  // although the wstring is no longer than before.
  s.userName.back() = clef[0];
  EXPECT_EQ(hv::test::Thrown([&] { WriteSavedConnection(s); }), static_cast<HRESULT>(0x8007007Au));
}

TEST_F(Record, TheKeyConstantIsASetting) {
  SavedConnectionBytes saved = WriteSavedConnection(Sample());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Rirori8\\SavedConnection", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const BYTE other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  RegSetValueExW(key, L"Key", 0, REG_BINARY, other, sizeof other);
  RegCloseKey(key);
  // Reading under another key returns secrets that differ from the saved ones instead of throwing,
  // so a successful read does not prove that the key was right.
  SavedConnection read = ReadSavedConnection(saved);
  EXPECT_NE(read.token, L"tok-123");
  EXPECT_NE(read.password, L"s3cret");
  // Both directions pick up the new key without a restart, so a save and a read made after the
  // change agree again.
  EXPECT_EQ(ReadSavedConnection(WriteSavedConnection(Sample())).token, L"tok-123");
}

}  // namespace
}  // namespace repoclient
