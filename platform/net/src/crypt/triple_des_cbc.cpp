/*
 * Encrypts and decrypts in place with Triple DES in CBC mode, with one OpenSSL context for each
 * direction. Successive calls continue one chain until a call with final set, which adds or strips
 * the padding and restarts that direction from the zero IV. OpenSSL's own padding is off, so no
 * block is held back between calls.
 */
#include "triple_des_cbc.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <cstring>
#include <new>

namespace hv::net {
TripleDesCbc::TripleDesCbc(const uint8_t (&key)[kKeyBytes]) {
  std::memcpy(key_, key, kKeyBytes);
  encrypt_ = EVP_CIPHER_CTX_new();
  decrypt_ = EVP_CIPHER_CTX_new();
  if (!encrypt_ || !decrypt_ || !Restart(encrypt_, 1) || !Restart(decrypt_, 0)) {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    OPENSSL_cleanse(key_, sizeof key_);
    throw std::bad_alloc();
  }
}

TripleDesCbc::~TripleDesCbc() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
  OPENSSL_cleanse(key_, sizeof key_);
}

bool TripleDesCbc::Restart(EVP_CIPHER_CTX* ctx, int encrypt) {
  static const uint8_t kZeroIv[kBlock] = {};
  return EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key_, kZeroIv, encrypt) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// For the final piece the buffer needs up to 8 spare bytes: length 13 gets three bytes of value 3,
// length 16 a full block of 8s.
bool TripleDesCbc::Encrypt(uint8_t* data, size_t length, bool final) {
  size_t total = length;
  if (final) {
    const size_t pad = kBlock - length % kBlock;
    std::memset(data + length, static_cast<int>(pad), pad);
    total += pad;
  }
  if (total % kBlock != 0) return false;
  bool ok = true;
  // EVP works in int lengths; feed large inputs in slices.
  for (size_t at = 0; ok && at < total;) {
    // The slice size is a multiple of the block, so each update gives out as much as it takes in.
    const int n = static_cast<int>(std::min<size_t>(total - at, 1 << 30));
    int out = 0;
    ok = EVP_CipherUpdate(encrypt_, data + at, &out, data + at, n) == 1 && out == n;
    at += static_cast<size_t>(n);
  }
  if (final || !ok) ok = Restart(encrypt_, 1) && ok;
  return ok;
}

bool TripleDesCbc::Decrypt(uint8_t* data, size_t length, bool final, size_t& plain) {
  plain = 0;
  if (length % kBlock != 0 || (final && length == 0)) {
    if (final) Restart(decrypt_, 0);
    return false;
  }
  bool ok = true;
  for (size_t at = 0; ok && at < length;) {
    const int n = static_cast<int>(std::min<size_t>(length - at, 1 << 30));
    int out = 0;
    ok = EVP_CipherUpdate(decrypt_, data + at, &out, data + at, n) == 1 && out == n;
    at += static_cast<size_t>(n);
  }
  plain = length;
  if (final) {
    const uint8_t pad = ok ? data[length - 1] : 0;
    ok = ok && pad >= 1 && pad <= kBlock;
    // A last byte of 3 requires the last three bytes to be 3; otherwise the call fails with a
    // plain length of 0.
    for (size_t i = 0; ok && i < pad; ++i) ok = data[length - 1 - i] == pad;
    plain = ok ? length - pad : 0;
    ok = Restart(decrypt_, 0) && ok;
  }
  return ok;
}
}  // namespace hv::net
