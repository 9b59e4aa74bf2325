// The saved-connection record: a logged-in connection's session as a
// fixed 2116-byte binary record (little-endian numbers, UTF-16LE texts
// ended by a 0 character, every unwritten byte 0), with the session token
// and the password enciphered with Triple DES.  Layout:
//
//   0     10  "HVSC" and a 0 character        1812   1  password enciphered
//   10     2  salt                            1816   4  password length
//   12   256  user name                       1820 254  password
//   268  256  repository name                 2074   1  local engine
//   524  512  server host name                2076  16  repository GUID
//   1036 512  repository base URL             2092   4  port
//   1548   1  token enciphered                2096   4  notification port
//   1552   4  token length                    2100   4  session time-out
//   1556 256  session token                   2105   1  shared
//                                             2106  10  "HVSC" and a 0
//
// The cipher key: MD5 of a 16-byte constant with the salt's first byte
// added to its even bytes and the second to its odd bytes, derived into a
// 192-bit Triple-DES key.  The constant is the per-machine setting
// HKEY_LOCAL_MACHINE\Software\Halvorn\Rirori8\SavedConnection, REG_BINARY
// value "Key" of 16 bytes; without it the library's own value stands.
// Records restore only with the constant they were saved with.
//
// Thread safety: reentrant; the caller holds the authentication record's
// lock while a record is filled from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "oaidl.h"
#include "protocol/auth_record.h"

namespace repoclient {

inline constexpr size_t kSavedConnectionSize = 2116;
using SavedConnectionBytes = std::array<uint8_t, kSavedConnectionSize>;

// What a record carries, in the clear.
struct SavedConnection {
  std::wstring userName;
  std::wstring repositoryName;
  std::wstring serverName;
  std::wstring baseUrl;
  std::wstring token;
  std::wstring password;
  bool localEngine = false;
  GUID repositoryGuid{};
  uint32_t port = 0;
  uint32_t notificationPort = 0;
  int32_t sessionTimeout = 0;
  bool shared = false;
};

// The record of `saved`, its secrets enciphered under a fresh salt.  A
// text that does not fit its field, or a secret that does not fit its
// field once enciphered, fails (0x8007007A); no record with a secret in
// the clear is made.  Other failures are CryptoAPI's as HRESULTs.
SavedConnectionBytes WriteSavedConnection(const SavedConnection& saved);
// The contents of a record.  Magics that do not match or length fields out
// of range give E_INVALIDARG; CryptoAPI failures are thrown as HRESULTs.
// A secret whose flag stays set after deciphering is left empty.
SavedConnection ReadSavedConnection(const SavedConnectionBytes& record);

}  // namespace repoclient
