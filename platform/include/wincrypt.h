// CryptoAPI, the subset the system uses, over OpenSSL's libcrypto: a
// verify-only provider context, random bytes, MD5 hashes, Triple DES keys
// derived from a hash, and CBC encryption with PKCS#5 padding.
//
// Key derivation is the one Windows documents for CryptDeriveKey: the hash
// value H (16 bytes for MD5) is too short for a 24-byte Triple DES key, so
// two 64-byte buffers, 0x36 and 0x5C bytes each XORed with H, are hashed,
// and the key is the first 24 bytes of the two hash values in a row.
// Derived keys encrypt in CBC mode with an all-zero initial vector; the
// chain runs on across calls until a call with Final set, which pads (1 to 8
// bytes, each the pad length) and starts the next message from the zero
// vector again.
//
// Errors: FALSE with the last error set to an NTE_* code (as a DWORD),
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER or ERROR_MORE_DATA.
//
// Deliberate differences from Windows: only CRYPT_VERIFYCONTEXT contexts
// (no key containers); only MD5 hashes and CALG_3DES keys; no hash can be
// given to CryptEncrypt/CryptDecrypt.
//
// Thread safety: different handles may be used on different threads; one
// hash or key is used by one thread at a time.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24
#define MS_DEF_PROV_W L"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W L"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W L"Microsoft Strong Cryptographic Provider"

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_SILENT 0x00000040u

#define CALG_MD5 0x00008003u
#define CALG_3DES 0x00006603u

// CryptDeriveKey: the key length in bits goes into the upper 16 bits.
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_NO_SALT 0x00000010u

// CryptGetHashParam
#define HP_ALGID 0x0001u
#define HP_HASHVAL 0x0002u
#define HP_HASHSIZE 0x0004u

extern "C" {

// A provider context.  pszContainer must be null and dwFlags must hold
// CRYPT_VERIFYCONTEXT (CRYPT_SILENT may be added); pszProvider null or one
// of the MS_*_PROV_W names; dwProvType PROV_RSA_FULL or PROV_RSA_AES.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR pszContainer, LPCWSTR pszProvider, DWORD dwProvType,
                          DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// dwLen bytes from OpenSSL's random generator.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// An MD5 hash (hKey 0, dwFlags 0).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// Adds bytes; fails with NTE_BAD_HASH_STATE once the value was taken or a
// key derived.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_ALGID and HP_HASHSIZE (DWORDs), HP_HASHVAL (ends the hash).  A null
// pbData asks for the size; a short buffer gives ERROR_MORE_DATA.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// A CALG_3DES key from an MD5 hash (see above); the key length in dwFlags'
// upper 16 bits is 0 or 192.  Ends the hash.
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);

// Encrypts *pdwDataLen bytes in place; *pdwDataLen becomes the ciphertext
// length.  Not Final: the length must be a multiple of 8.  Final: padded to
// the next multiple of 8 (a whole block when already aligned).  A null
// pbData asks for the size; a dwBufLen too small gives ERROR_MORE_DATA and
// the size needed.  hHash must be 0.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                  DWORD dwBufLen);
// Decrypts in place; the length must be a multiple of 8.  Final checks and
// removes the padding (NTE_BAD_DATA when it is not valid).
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

}  // extern "C"
