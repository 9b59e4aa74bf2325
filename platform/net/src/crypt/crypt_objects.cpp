/*
 * Runs an MD5 hash in steps and turns a hash value into a Triple DES key. Add feeds the OpenSSL
 * context until the first successful Value call ends it; the result is then kept, so Value can be
 * repeated while Add refuses. Nothing here locks the hash's mutex, so callers sharing a hash must
 * hold it.
 */
#include "crypt_objects.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace hv::net {
namespace {
bool Md5(const uint8_t* data, size_t length, uint8_t (&out)[CryptHash::kSize]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, out, &n, EVP_md5(), nullptr) == 1 && n == CryptHash::kSize;
}
}  // namespace

CryptHash::CryptHash(std::shared_ptr<CryptProvider> provider)
    : CryptObject(Kind::kHash), provider_(std::move(provider)), ctx_(EVP_MD_CTX_new()) {
  // The destructor does not run when a constructor throws, so the context is freed here.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

CryptHash::~CryptHash() {
  EVP_MD_CTX_free(ctx_);
  OPENSSL_cleanse(value_, sizeof value_);
}

bool CryptHash::Add(const uint8_t* data, size_t length) {
  if (finished_) return false;
  return EVP_DigestUpdate(ctx_, data, length) == 1;
}

bool CryptHash::Value(uint8_t (&out)[kSize]) {
  if (!finished_) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, value_, &n) != 1 || n != kSize) return false;
    finished_ = true;
  }
  std::memcpy(out, value_, kSize);
  return true;
}

bool CryptKey::Derive(const uint8_t (&hash)[CryptHash::kSize], uint8_t (&key)[TripleDesCbc::kKeyBytes]) {
  uint8_t inner[64], outer[64];
  std::memset(inner, 0x36, sizeof inner);
  std::memset(outer, 0x5C, sizeof outer);
  // Only the first 16 of the 64 bytes take the hash; the rest keep their fill value.
  for (size_t i = 0; i < CryptHash::kSize; ++i) {
    inner[i] ^= hash[i];
    outer[i] ^= hash[i];
  }
  uint8_t first[CryptHash::kSize] = {}, second[CryptHash::kSize] = {};
  const bool ok = Md5(inner, sizeof inner, first) && Md5(outer, sizeof outer, second);
  std::memcpy(key, first, CryptHash::kSize);
  // The key is the whole first digest followed by the first 8 bytes of the second, 24 in all.
  std::memcpy(key + CryptHash::kSize, second, TripleDesCbc::kKeyBytes - CryptHash::kSize);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(second, sizeof second);
  return ok;
}
}  // namespace hv::net
