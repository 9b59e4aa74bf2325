// The objects behind CryptoAPI handles: a provider context, an MD5 hash and
// a Triple DES key.
//
// Thread safety: see wincrypt.h; each hash and key guards itself with a
// mutex so that misuse from two threads stays memory-safe.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "triple_des_cbc.h"

namespace hv::net {
class CryptObject {
 public:
  enum class Kind { kProvider, kHash, kKey };
  explicit CryptObject(Kind kind) : kind_(kind) {}
  virtual ~CryptObject() = default;
  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
};

class CryptProvider : public CryptObject {
 public:
  CryptProvider() : CryptObject(Kind::kProvider) {}
};

class CryptHash : public CryptObject {
 public:
  static constexpr size_t kSize = 16;

  explicit CryptHash(std::shared_ptr<CryptProvider> provider);  // throws std::bad_alloc
  ~CryptHash() override;

  // False when the hash value was already taken.
  bool Add(const uint8_t* data, size_t length);
  // Ends the hash (once) and gives its value; false when OpenSSL fails.
  bool Value(uint8_t (&out)[kSize]);

  const std::shared_ptr<CryptProvider>& provider() const { return provider_; }
  std::mutex& mutex() { return mutex_; }
  bool finished() const { return finished_; }

 private:
  const std::shared_ptr<CryptProvider> provider_;
  std::mutex mutex_;
  EVP_MD_CTX* ctx_ = nullptr;
  bool finished_ = false;
  uint8_t value_[kSize] = {};
};

class CryptKey : public CryptObject {
 public:
  CryptKey(std::shared_ptr<CryptProvider> provider, const uint8_t (&key)[TripleDesCbc::kKeyBytes])
      : CryptObject(Kind::kKey), provider_(std::move(provider)), cipher_(key) {}

  // The key of CryptDeriveKey for Triple DES from an MD5 value; false when
  // OpenSSL fails.
  static bool Derive(const uint8_t (&hash)[CryptHash::kSize], uint8_t (&key)[TripleDesCbc::kKeyBytes]);

  TripleDesCbc& cipher() { return cipher_; }
  std::mutex& mutex() { return mutex_; }

 private:
  const std::shared_ptr<CryptProvider> provider_;
  std::mutex mutex_;
  TripleDesCbc cipher_;
};
}  // namespace hv::net
