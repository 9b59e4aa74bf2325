/*
 * Derives, stores and checks password hashes with PBKDF2 over SHA-256, and gives random bytes and
 * hex digests. HashPassword salts and derives; VerifyPassword derives again from the stored salt
 * and iteration count and compares the keys. Failures of the OpenSSL calls throw
 * std::runtime_error.
 */
#include "localengine/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace localengine {

namespace {

std::string Derive(const std::string& password, const std::string& salt, int iterations) {
  std::string key(32, '\0');
  if (iterations <= 0 ||
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return key;
}

}  // namespace

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the random generator failed");
  return bytes;
}

// Two lowercase digits a byte, high half first: the byte 0x0A gives "0a". The loop reads unsigned
// bytes, as a negative char would index before the table.
std::string HexText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

PasswordHash HashPassword(const std::string& password, int iterations) {
  PasswordHash h;
  h.salt = RandomBytes(16);
  h.iterations = iterations;
  h.hash = Derive(password, h.salt, iterations);
  return h;
}

bool VerifyPassword(const std::string& password, const PasswordHash& stored) {
  // The size test keeps the 32-byte comparison below inside the stored hash; the iteration bounds
  // spare Derive's throw on zero and cap the work a stored count can ask for.
  if (stored.hash.size() != 32 || stored.iterations <= 0 || stored.iterations > 10000000) return false;
  std::string key = Derive(password, stored.salt, stored.iterations);
  // Takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(key.data(), stored.hash.data(), key.size()) == 0;
}

std::string Sha256Text(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return HexText(std::string(reinterpret_cast<const char*>(digest), length));
}

}  // namespace localengine
