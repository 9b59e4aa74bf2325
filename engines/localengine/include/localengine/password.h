// Password hashes of the engine's accounts: PBKDF2 with HMAC-SHA-256
// (OpenSSL), a random 16-byte salt per account, 32-byte keys.  Hashes are
// compared in constant time.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>

namespace localengine {

struct PasswordHash {
  std::string salt;
  std::string hash;
  int iterations = 0;
};

inline constexpr int kPasswordIterations = 210000;

// Throws std::runtime_error when OpenSSL fails.
PasswordHash HashPassword(const std::string& password, int iterations = kPasswordIterations);
bool VerifyPassword(const std::string& password, const PasswordHash& stored);

// Random bytes from OpenSSL's generator; throws std::runtime_error.
std::string RandomBytes(size_t count);
std::string HexText(const std::string& bytes);
// The SHA-256 digest of `bytes` in lower-case hexadecimal; throws
// std::runtime_error when OpenSSL fails.
std::string Sha256Text(std::string_view bytes);

}  // namespace localengine
