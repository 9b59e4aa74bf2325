// Triple DES (EDE, three keys) in CBC mode with PKCS#5 padding, as the
// CryptoAPI keys of this area use it: the chain carries over from one call
// to the next until the final call, which pads (or unpads) and resets the
// chain to the zero vector.
//
// Thread safety: none; one object per key, used by one thread at a time.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace hv::net {
class TripleDesCbc {
 public:
  static constexpr size_t kBlock = 8;
  static constexpr size_t kKeyBytes = 24;

  // Throws std::bad_alloc when OpenSSL cannot make its contexts.
  explicit TripleDesCbc(const uint8_t (&key)[kKeyBytes]);
  ~TripleDesCbc();
  TripleDesCbc(const TripleDesCbc&) = delete;
  TripleDesCbc& operator=(const TripleDesCbc&) = delete;

  // The ciphertext length of `length` plaintext bytes.
  static size_t EncryptedSize(size_t length, bool final) { return final ? (length / kBlock + 1) * kBlock : length; }

  // Encrypts data[0, length) in place; data must hold EncryptedSize bytes.
  // Not final: length must be a multiple of kBlock.  False when OpenSSL fails.
  bool Encrypt(uint8_t* data, size_t length, bool final);

  // Decrypts data[0, length) in place (a multiple of kBlock); final removes
  // the padding and sets `plain` to what is left.  False for a bad padding
  // or an OpenSSL failure; the chain is reset either way after a final call.
  bool Decrypt(uint8_t* data, size_t length, bool final, size_t& plain);

 private:
  bool Restart(EVP_CIPHER_CTX* ctx, int encrypt);

  uint8_t key_[kKeyBytes];
  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
};
}  // namespace hv::net
