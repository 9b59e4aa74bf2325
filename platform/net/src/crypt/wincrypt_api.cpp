// The CryptoAPI entry points: argument checks, handle look-up, and the calls
// into the provider, hash and key objects.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "../handle_table.h"
#include "../last_error.h"
#include "crypt_objects.h"
#include "wincrypt.h"

namespace {
using hv::net::CryptHash;
using hv::net::CryptKey;
using hv::net::CryptObject;
using hv::net::CryptProvider;
using hv::net::Fail;
using hv::net::HandleTable;
using hv::net::TripleDesCbc;

// Providers, hashes and keys share this one table, so a handle number alone does not tell the kind
// of its object. Find and Destroy therefore compare kind() on each look-up.
HandleTable<CryptObject>& Table() {
  static auto* table = new HandleTable<CryptObject>;  // outlives static destructors that release handles
  return *table;
}

BOOL FailNte(HRESULT code) { return Fail(static_cast<DWORD>(code)); }

// A handle of another kind gives null, just as an unknown one does. The static cast checks nothing
// itself, so callers must pass the kind that belongs to T.
template <class T>
std::shared_ptr<T> Find(ULONG_PTR handle, CryptObject::Kind kind) {
  std::shared_ptr<CryptObject> object = Table().Find(handle);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// An unknown handle gives ERROR_INVALID_HANDLE, while an open handle of another kind gives
// `wrong_kind` and stays open. The local reference outlasts Unregister, so an object that nobody
// else holds is destroyed on return, outside the table's lock.
BOOL Destroy(ULONG_PTR handle, CryptObject::Kind kind, HRESULT wrong_kind) {
  std::shared_ptr<CryptObject> object = Table().Find(handle);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (object->kind() != kind) return FailNte(wrong_kind);
  Table().Unregister(handle);
  return TRUE;
}

// Writes a parameter value with the size-query rules of CryptGetHashParam.
BOOL PutParam(const void* value, DWORD size, BYTE* out, DWORD* length) {
  if (!out) {
    *length = size;
    return TRUE;
  }
  // A short buffer is left untouched, and the caller learns the size for its next try: a 4-byte
  // value with *length at 2 sets *length to 4 and fails.
  if (*length < size) {
    *length = size;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(out, value, size);
  *length = size;
  return TRUE;
}
}  // namespace

extern "C" {

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  // The output is cleared before the other checks, so a failed call leaves 0, which Register never
  // hands out.
  if (!phProv) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = 0;
  if (dwProvType != PROV_RSA_FULL && dwProvType != PROV_RSA_AES) return FailNte(NTE_BAD_PROV_TYPE);
  // CRYPT_VERIFYCONTEXT is required and CRYPT_SILENT is the only other bit accepted, so flags of 0
  // fail just like an unknown bit.
  if (!(dwFlags & CRYPT_VERIFYCONTEXT) || (dwFlags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT)))
    return FailNte(NTE_BAD_FLAGS);  // key containers are not kept
  if (pszContainer) return FailNte(NTE_BAD_KEYSET);
  if (pszProvider) {
    // The comparison is exact, including case. A null name skips it, and each accepted name leads
    // to the same kind of CryptProvider.
    const std::wstring_view name(pszProvider);
    if (name != MS_DEF_PROV_W && name != MS_ENHANCED_PROV_W && name != MS_STRONG_PROV_W)
      return FailNte(NTE_KEYSET_NOT_DEF);
  }
  // The allocation failure becomes an error code here, because callers of a C entry point cannot
  // be expected to handle a C++ exception.
  try {
    *phProv = Table().Register(std::make_shared<CryptProvider>());
  } catch (const std::bad_alloc&) {
    return FailNte(NTE_NO_MEMORY);
  }
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  return Destroy(hProv, CryptObject::Kind::kProvider, NTE_BAD_UID);
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  // The provider is only checked for being open; the bytes come from OpenSSL's own generator.
  if (!Find<CryptProvider>(hProv, CryptObject::Kind::kProvider)) return FailNte(NTE_BAD_UID);
  // A zero length succeeds before the buffer check, so a null buffer is fine with it.
  if (dwLen == 0) return TRUE;
  // RAND_bytes takes its count as an int, so a larger DWORD would turn negative in the cast below.
  if (!pbBuffer || dwLen > static_cast<DWORD>(std::numeric_limits<int>::max())) return Fail(ERROR_INVALID_PARAMETER);
  if (RAND_bytes(pbBuffer, static_cast<int>(dwLen)) != 1) return FailNte(NTE_FAIL);
  return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  if (!phHash) return Fail(ERROR_INVALID_PARAMETER);
  *phHash = 0;
  std::shared_ptr<CryptProvider> provider = Find<CryptProvider>(hProv, CryptObject::Kind::kProvider);
  if (!provider) return FailNte(NTE_BAD_UID);
  if (Algid != CALG_MD5) return FailNte(NTE_BAD_ALGID);
  // MD5 is the only algorithm taken and it uses no key, so any key handle is refused.
  if (hKey != 0) return FailNte(NTE_BAD_KEY);
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  try {
    *phHash = Table().Register(std::make_shared<CryptHash>(std::move(provider)));
  } catch (const std::bad_alloc&) {
    return FailNte(NTE_NO_MEMORY);
  }
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::shared_ptr<CryptHash> hash = Find<CryptHash>(hHash, CryptObject::Kind::kHash);
  if (!hash) return FailNte(NTE_BAD_HASH);
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  if (dwDataLen && !pbData) return Fail(ERROR_INVALID_PARAMETER);
  // The state check and Add share one lock, so no other thread that takes it can finish the hash
  // between them.
  std::lock_guard lock(hash->mutex());
  if (hash->finished()) return FailNte(NTE_BAD_HASH_STATE);
  if (!hash->Add(pbData, dwDataLen)) return FailNte(NTE_FAIL);
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  std::shared_ptr<CryptHash> hash = Find<CryptHash>(hHash, CryptObject::Kind::kHash);
  if (!hash) return FailNte(NTE_BAD_HASH);
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case HP_ALGID: {
      const DWORD algid = CALG_MD5;
      return PutParam(&algid, sizeof algid, pbData, pdwDataLen);
    }
    case HP_HASHSIZE: {
      const DWORD size = CryptHash::kSize;
      return PutParam(&size, sizeof size, pbData, pdwDataLen);
    }
    case HP_HASHVAL: {
      // This repeats the two early exits of PutParam, so the null value is never copied from. A
      // size query or a short buffer is thus answered without calling Value.
      if (!pbData || *pdwDataLen < CryptHash::kSize) return PutParam(nullptr, CryptHash::kSize, pbData, pdwDataLen);
      std::lock_guard lock(hash->mutex());
      uint8_t value[CryptHash::kSize];
      if (!hash->Value(value)) return FailNte(NTE_FAIL);
      BOOL ok = PutParam(value, sizeof value, pbData, pdwDataLen);
      OPENSSL_cleanse(value, sizeof value);
      return ok;
    }
    default:
      return FailNte(NTE_BAD_TYPE);
  }
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) { return Destroy(hHash, CryptObject::Kind::kHash, NTE_BAD_HASH); }

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (!phKey) return Fail(ERROR_INVALID_PARAMETER);
  *phKey = 0;
  std::shared_ptr<CryptProvider> provider = Find<CryptProvider>(hProv, CryptObject::Kind::kProvider);
  if (!provider) return FailNte(NTE_BAD_UID);
  std::shared_ptr<CryptHash> hash = Find<CryptHash>(hBaseData, CryptObject::Kind::kHash);
  if (!hash) return FailNte(NTE_BAD_HASH);
  if (Algid != CALG_3DES) return FailNte(NTE_BAD_ALGID);
  // The upper half of dwFlags carries the key length in bits, with 0 for the default. 192 bits are
  // the 24 bytes of kKeyBytes: 0x00C00001 asks for 0x00C0 = 192 bits plus CRYPT_EXPORTABLE. The
  // two flags accepted in the lower half change nothing further down.
  const DWORD bits = dwFlags >> 16;
  if ((bits != 0 && bits != 192) || (dwFlags & 0xFFFFu & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)))
    return FailNte(NTE_BAD_FLAGS);

  uint8_t value[CryptHash::kSize];
  uint8_t key[TripleDesCbc::kKeyBytes];
  {
    // The lock covers only the reading of the digest; Derive then works on the local copy.
    std::lock_guard lock(hash->mutex());
    if (!hash->Value(value)) return FailNte(NTE_FAIL);
  }
  const bool derived = CryptKey::Derive(value, key);
  OPENSSL_cleanse(value, sizeof value);
  if (!derived) {
    // Derive may have filled part of the key before it failed, so the buffer is wiped here too.
    OPENSSL_cleanse(key, sizeof key);
    return FailNte(NTE_FAIL);
  }
  try {
    auto object = std::make_shared<CryptKey>(std::move(provider), key);
    // The stack copy is wiped before Register can throw. The wipe in the handler covers the case
    // where make_shared itself throws and this line is never reached.
    OPENSSL_cleanse(key, sizeof key);
    *phKey = Table().Register(std::move(object));
  } catch (const std::bad_alloc&) {
    OPENSSL_cleanse(key, sizeof key);
    return FailNte(NTE_NO_MEMORY);
  }
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) { return Destroy(hKey, CryptObject::Kind::kKey, NTE_BAD_KEY); }

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen) {
  std::shared_ptr<CryptKey> key = Find<CryptKey>(hKey, CryptObject::Kind::kKey);
  if (!key) return FailNte(NTE_BAD_KEY);
  if (hHash != 0) return FailNte(NTE_BAD_HASH);
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD length = *pdwDataLen;
  // Only the final call pads, so an earlier piece must consist of whole blocks: 16 bytes pass, 20
  // do not.
  if (!Final && length % TripleDesCbc::kBlock != 0) return FailNte(NTE_BAD_DATA);
  // A final call always adds 1 to 8 bytes of padding: 20 bytes become 24, and 16 also become 24.
  // Without Final the size stays as it is.
  const size_t needed = TripleDesCbc::EncryptedSize(length, Final);
  // Padding can push a length near the top of the DWORD range past it: with a 64-bit size_t,
  // 0xFFFFFFFF bytes would need 0x100000000.
  if (needed > std::numeric_limits<DWORD>::max()) return FailNte(NTE_BAD_LEN);
  // The size query and the short-buffer exit both return before the cipher runs, so the chain has
  // not moved and the caller can repeat the call with the same data.
  if (!pbData) {
    *pdwDataLen = static_cast<DWORD>(needed);
    return TRUE;
  }
  if (needed > dwBufLen) {
    *pdwDataLen = static_cast<DWORD>(needed);
    return Fail(ERROR_MORE_DATA);
  }
  // The lock keeps two calls from mixing inside the chain. The order of the pieces is still up to
  // the caller, as each one continues from the block before it.
  std::lock_guard lock(key->mutex());
  if (!key->cipher().Encrypt(pbData, length, Final)) return FailNte(NTE_FAIL);
  *pdwDataLen = static_cast<DWORD>(needed);
  return TRUE;
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  std::shared_ptr<CryptKey> key = Find<CryptKey>(hKey, CryptObject::Kind::kKey);
  if (!key) return FailNte(NTE_BAD_KEY);
  if (hHash != 0) return FailNte(NTE_BAD_HASH);
  if (dwFlags != 0) return FailNte(NTE_BAD_FLAGS);
  if (!pdwDataLen || (*pdwDataLen && !pbData)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(key->mutex());
  size_t plain = 0;
  // A bad padding and an OpenSSL failure give the same code. The length is left as it was, but the
  // data may already be changed, since decryption works in place.
  if (!key->cipher().Decrypt(pbData, *pdwDataLen, Final, plain)) return FailNte(NTE_BAD_DATA);
  *pdwDataLen = static_cast<DWORD>(plain);
  return TRUE;
}

}  // extern "C"
