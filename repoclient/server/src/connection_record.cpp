/*
 * Packs a saved connection into a fixed-size byte record and unpacks it again. Writing lays the
 * text fields down as UTF-16 and the numbers as little-endian bytes, draws a two-byte salt, then
 * enciphers the password and token in place under a key made from that salt and a key constant.
 * Reading checks the magic at both ends, derives the same key from the stored salt, deciphers in a
 * private copy and wipes that copy. Both directions share the offsets and field sizes below, so a
 * change to one of them changes the format.
 */
#include "server/connection_record.h"

#include <cstring>

#include "hvutf16.h"
#include "protocol/crypt_context.h"
#include "wire/error_codes.h"
#include "winbase.h"
#include "wincrypt.h"
#include "winreg.h"

namespace repoclient {

namespace {

// Byte offsets into the record. Each text field ends where the next item starts: the user at 12
// has 256 bytes, which leads to the repository at 268, and the password at 1820 has 254, which
// leads to 2074.
constexpr size_t kMagic = 0, kSalt = 10, kUser = 12, kRepository = 268, kServer = 524, kUrl = 1036;
constexpr size_t kTokenFlag = 1548, kTokenLength = 1552, kToken = 1556;
constexpr size_t kPasswordFlag = 1812, kPasswordLength = 1816, kPassword = 1820;
constexpr size_t kLocalEngine = 2074, kGuid = 2076, kPort = 2092, kNotificationPort = 2096, kTimeout = 2100;
constexpr size_t kShared = 2105, kTrailingMagic = 2106;
constexpr size_t kTokenField = 256, kPasswordField = 254;
constexpr HRESULT kHrDoesNotFit = static_cast<HRESULT>(0x8007007Au);

// The library's own value of the key constant (the setting's default).
constexpr uint8_t kDefaultKey[16] = {0x4b, 0x9e, 0x27, 0xd1, 0x63, 0x0a, 0xf5, 0x88,
                                     0x3c, 0xe2, 0x71, 0x16, 0xad, 0x5f, 0xc4, 0x39};

HRESULT LastErrorCode() {
  // The code 0 needs its own case, because HRESULT_FROM_WIN32(0) is S_OK and a failure would be
  // thrown as a success.
  DWORD e = GetLastError();
  return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

void KeyConstant(uint8_t out[16]) {
  // The default goes in first, so each early way out leaves a usable key. The registry value
  // replaces it only when it is binary and exactly 16 bytes long. A record has to be read under
  // the same constant it was written with.
  std::memcpy(out, kDefaultKey, 16);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Rirori8\\SavedConnection", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return;
  BYTE value[16];
  DWORD type = 0, size = sizeof(value);
  if (RegQueryValueExW(key, L"Key", nullptr, &type, value, &size) == ERROR_SUCCESS && type == REG_BINARY &&
      size == sizeof(value))
    std::memcpy(out, value, 16);
  RegCloseKey(key);
}

// The key of one record's salt; destroys key and hash on every way out.
class RecordKey {
 public:
  RecordKey(uint8_t salt0, uint8_t salt1) {
    HCRYPTPROV context = AcquireCryptContext();
    uint8_t material[16];
    KeyConstant(material);
    // Even positions take the first salt byte and odd positions the second, each sum modulo 256:
    // 0xF0 plus 0x20 gives 0x10.
    for (size_t i = 0; i < 16; ++i) material[i] = static_cast<uint8_t>(material[i] + (i % 2 == 0 ? salt0 : salt1));
    if (!CryptCreateHash(context, CALG_MD5, 0, 0, &hash_)) throw LastErrorCode();
    if (!CryptHashData(hash_, material, sizeof material, 0) ||
        !CryptDeriveKey(context, CALG_3DES, hash_, 0x00C00000u, &key_)) {
      // The error is read before Release, whose calls may change it. Release is called by hand
      // because a constructor that throws gets no destructor call.
      HRESULT hr = LastErrorCode();
      Release();
      throw hr;
    }
    std::memset(material, 0, sizeof material);
  }
  ~RecordKey() { Release(); }
  RecordKey(const RecordKey&) = delete;
  RecordKey& operator=(const RecordKey&) = delete;
  HCRYPTKEY key() const { return key_; }

 private:
  void Release() {
    if (key_) CryptDestroyKey(key_);
    if (hash_) CryptDestroyHash(hash_);
    key_ = 0;
    hash_ = 0;
  }
  HCRYPTHASH hash_ = 0;
  HCRYPTKEY key_ = 0;
};

void PutU32(SavedConnectionBytes& r, size_t at, uint32_t v) {
  // Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const SavedConnectionBytes& r, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(r[at + i]) << (8 * i);
  return v;
}

// The UTF-16 units of `text`: a character above U+FFFF as its surrogate
// pair, every other value as the unit it is (a lone surrogate read from a
// record is written back the same); false for a value beyond U+10FFFF.
bool Utf16Units(const std::wstring& text, std::u16string& units) {
  units.clear();
  for (wchar_t ch : text) {
    uint32_t c = static_cast<uint32_t>(ch);
    if (c > 0x10FFFF) return false;
    if (c > 0xFFFF) {
      // U+1F600 becomes 0xF600 here, which gives the units 0xD83D and 0xDE00. Where wchar_t has 16
      // bits this branch is not reached and pairs pass through unit by unit.
      c -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (c >> 10));
      units += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  return true;
}

// The number of UTF-16 units of `text` (a pair counts two).
size_t Utf16Count(const std::wstring& text) {
  std::u16string units;
  // The result can be ignored because PutText has already accepted the same text by the time this
  // is called.
  Utf16Units(text, units);
  return units.size();
}

// The text and its 0 character into a field of `size` bytes; false when it
// does not fit.
bool PutText(SavedConnectionBytes& r, size_t at, size_t size, const std::wstring& text) {
  std::u16string units;
  // The 1 counts the 0 character, so 256 bytes hold at most 127 units. That character is not
  // written: the field must already be zero, as it is in a new record.
  if (!Utf16Units(text, units) || (units.size() + 1) * 2 > size) return false;
  for (size_t i = 0; i < units.size(); ++i) {
    r[at + 2 * i] = static_cast<uint8_t>(units[i]);
    r[at + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  return true;
}
// A field's text up to its first 0 character or its end; a surrogate pair
// is one character.
std::wstring GetText(const SavedConnectionBytes& r, size_t at, size_t size) {
  // Moves in whole 16-bit units and stays inside the field, so a field filled to its end without a
  // 0 character is still read correctly.
  size_t length = 0;
  while (length + 1 < size && (r[at + length] | r[at + length + 1]) != 0) length += 2;
  return hv::FromUtf16Le(&r[at], length);
}

bool MagicAt(const SavedConnectionBytes& r, size_t at) {
  static const char kText[] = "HVSC";
  // Five units are compared, the four letters and their 0 character, which are the 10 bytes
  // PutText accounts for.
  for (size_t i = 0; i < 5; ++i)
    if (r[at + 2 * i] != static_cast<uint8_t>(i < 4 ? kText[i] : 0) || r[at + 2 * i + 1] != 0) return false;
  return true;
}

}  // namespace

SavedConnectionBytes WriteSavedConnection(const SavedConnection& saved) {
  // The zero fill supplies the 0 character of every text field and clears the enciphered flags.
  SavedConnectionBytes r{};
  PutText(r, kMagic, 10, L"HVSC");
  PutText(r, kTrailingMagic, 10, L"HVSC");
  bool fits = PutText(r, kUser, 256, saved.userName) && PutText(r, kRepository, 256, saved.repositoryName) &&
              PutText(r, kServer, 512, saved.serverName) && PutText(r, kUrl, 512, saved.baseUrl) &&
              PutText(r, kToken, kTokenField, saved.token) &&
              (saved.password.empty() || PutText(r, kPassword, kPasswordField, saved.password));
  if (!fits) {
    r.fill(0);
    throw kHrDoesNotFit;
  }
  r[kLocalEngine] = saved.localEngine ? 1 : 0;
  std::memcpy(&r[kGuid], &saved.repositoryGuid, sizeof(GUID));
  PutU32(r, kPort, saved.port);
  PutU32(r, kNotificationPort, saved.notificationPort);
  PutU32(r, kTimeout, static_cast<uint32_t>(saved.sessionTimeout));
  r[kShared] = saved.shared ? 1 : 0;

  HCRYPTPROV context = AcquireCryptContext();
  // The salt is stored in the clear because the reader needs it to derive the same key.
  if (!CryptGenRandom(context, 2, &r[kSalt])) {
    HRESULT hr = LastErrorCode();
    r.fill(0);
    throw hr;
  }
  // Any failure from here on wipes the record: no secret leaves in the clear.
  try {
    RecordKey key(r[kSalt], r[kSalt + 1]);
    auto encipher = [&](size_t flagAt, size_t lengthAt, size_t at, size_t field, size_t chars) {
      // The length includes the 0 character, and block padding then adds 1 to 8 bytes. A password
      // of 122 units is 246 bytes and becomes 248; one of 123 is 248 bytes and would become 256,
      // more than its 254-byte field, so it ends in kHrDoesNotFit although PutText took it.
      DWORD length = static_cast<DWORD>((chars + 1) * 2);
      if (!CryptEncrypt(key.key(), 0, TRUE, 0, &r[at], &length, static_cast<DWORD>(field))) {
        DWORD e = GetLastError();
        throw e == ERROR_MORE_DATA ? kHrDoesNotFit : (e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e));
      }
      PutU32(r, lengthAt, length);
      r[flagAt] = 1;
    };
    // An empty password keeps its flag at 0, while the token is enciphered even when empty.
    if (!saved.password.empty())
      encipher(kPasswordFlag, kPasswordLength, kPassword, kPasswordField, Utf16Count(saved.password));
    encipher(kTokenFlag, kTokenLength, kToken, kTokenField, Utf16Count(saved.token));
  } catch (...) {
    r.fill(0);
    throw;
  }
  return r;
}

SavedConnection ReadSavedConnection(const SavedConnectionBytes& input) {
  SavedConnectionBytes r = input;
  if (!MagicAt(r, kMagic) || !MagicAt(r, kTrailingMagic)) throw E_INVALIDARG;
  bool passwordFlag = r[kPasswordFlag] != 0, tokenFlag = r[kTokenFlag] != 0;
  if (passwordFlag || tokenFlag) {
    RecordKey key(r[kSalt], r[kSalt + 1]);
    auto decipher = [&](bool& flag, size_t lengthAt, size_t at, size_t field) {
      uint32_t length = GetU32(r, lengthAt);
      // A length outside the field rejects the whole record before CryptDecrypt can touch bytes
      // beyond it.
      if (length < 1 || length > field) throw E_INVALIDARG;
      DWORD n = length;
      // The flag is cleared only on success. After a failed decipher it stays set, and that secret
      // is left empty below while the other fields are still read.
      if (CryptDecrypt(key.key(), 0, TRUE, 0, &r[at], &n)) {
        // The plain text ends at its 0 character; clear what follows it.
        std::memset(&r[at + n], 0, field - n);
        flag = false;
      }
    };
    if (passwordFlag) decipher(passwordFlag, kPasswordLength, kPassword, kPasswordField);
    if (tokenFlag) decipher(tokenFlag, kTokenLength, kToken, kTokenField);
  }
  SavedConnection saved;
  saved.userName = GetText(r, kUser, 256);
  saved.repositoryName = GetText(r, kRepository, 256);
  saved.serverName = GetText(r, kServer, 512);
  saved.baseUrl = GetText(r, kUrl, 512);
  if (!tokenFlag) saved.token = GetText(r, kToken, kTokenField);
  if (!passwordFlag) saved.password = GetText(r, kPassword, kPasswordField);
  saved.localEngine = r[kLocalEngine] != 0;
  std::memcpy(&saved.repositoryGuid, &r[kGuid], sizeof(GUID));
  saved.port = GetU32(r, kPort);
  saved.notificationPort = GetU32(r, kNotificationPort);
  // The cast back restores negative values: -1 was stored as 0xFFFFFFFF.
  saved.sessionTimeout = static_cast<int32_t>(GetU32(r, kTimeout));
  saved.shared = r[kShared] != 0;
  r.fill(0);
  return saved;
}

}  // namespace repoclient
