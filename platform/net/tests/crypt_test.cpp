// The CryptoAPI subset: published MD5 and Triple DES vectors, the Windows
// key derivation checked against an independent computation, CBC with
// PKCS#5 padding, and the error cases.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../src/crypt/triple_des_cbc.h"
#include "winbase.h"
#include "wincrypt.h"

namespace {
// Writes the high nibble before the low one, in lower case, so byte 0x4F becomes "4f". The vectors
// in the tests below are compared as text and must keep that form.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

// Takes two digits at a time, so "85e8" gives 0x85 and 0xE8. The bound i + 1 drops an odd last
// digit, and std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives each test its own provider context, released after the body. A failed acquire is fatal in
// SetUp, so the body never runs with a zero handle.
class Crypt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CryptAcquireContextW(&prov_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  }
  void TearDown() override { EXPECT_TRUE(CryptReleaseContext(prov_, 0)); }

  // A Triple DES key derived from MD5(material), as the saved-connection
  // cipher makes it.
  HCRYPTKEY Key(const std::string& material) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a key.
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(material.data()),
                              static_cast<DWORD>(material.size()), 0));
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags hold the key length in bits: 0x00C0 is 192, or 24 bytes,
    // enough for three DES keys of 8 bytes.
    EXPECT_TRUE(CryptDeriveKey(prov_, CALG_3DES, hash, 0x00C00000, &key));
    // The hash goes away before the key is used, so the key has to stand on its own. The caller
    // owns the returned key and must destroy it.
    EXPECT_TRUE(CryptDestroyHash(hash));
    return key;
  }

  HCRYPTPROV prov_ = 0;
};

TEST_F(Crypt, Md5MatchesRfc1321) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The split also covers empty pieces: "" hashes 0 + 0 bytes and "a" hashes 0 + 1. The 80-digit
  // text goes in as 40 + 40, so its second piece crosses MD5's 64-byte block boundary.
  for (const auto& [text, digest] : vectors) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &hash));
    // In two pieces, to show that the state carries over.
    const size_t half = text.size() / 2;
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(half), 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()) + half,
                              static_cast<DWORD>(text.size() - half), 0));
    BYTE value[16];
    // Capacity on the way in, bytes written on the way out.
    DWORD size = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(Hex(value, 16), digest) << text;
    EXPECT_FALSE(CryptHashData(hash, value, 1, 0));  // the value was taken
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
    EXPECT_TRUE(CryptDestroyHash(hash));
  }
}

TEST_F(Crypt, HashParameters) {
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &hash));
  // size stays at 4 after the first query, which is why the second one can use it again without a
  // reset.
  DWORD value = 0, size = sizeof value;
  ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
  EXPECT_EQ(value, CALG_MD5);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&value), &size, 0));
  EXPECT_EQ(value, 16u);
  size = 0;
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));  // the size only
  EXPECT_EQ(size, 16u);
  // Half of what MD5 needs. The call must fail and still report 16, so that a caller can allocate
  // and try again.
  BYTE small[8];
  size = sizeof small;
  EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &size, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 16u);
  // Neither the null query nor the read that was too short may finish the hash, or this call would
  // fail with NTE_BAD_HASH_STATE.
  const BYTE more = 'x';
  EXPECT_TRUE(CryptHashData(hash, &more, 1, 0));  // a size query does not end the hash
  HCRYPTHASH sha = 0;
  EXPECT_FALSE(CryptCreateHash(prov_, 0x8004 /* SHA-1 */, 0, 0, &sha));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  EXPECT_TRUE(CryptDestroyHash(hash));
}

// Tests the cipher class directly, without handles or key derivation. The vectors are 8 and 24
// bytes long, whole blocks, because nothing is padded here and the output must have the size of
// the input.
TEST(TripleDes, KnownAnswers) {
  struct Case {
    const char* key;
    const char* plain;
    const char* first_block;  // CBC from a zero vector: the ECB value of block one
  };
  const Case cases[] = {
      // The classic DES example, with all three keys equal (EDE = DES).
      {"133457799bbcdff1133457799bbcdff1133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // NIST SP 800-67, three distinct keys, "The qufck brown fox jump".
      {"0123456789abcdef23456789abcdef01456789abcdef0123", "54686520717566636b2062726f776e20666f78206a756d70",
       "a826fd8ce53b855f"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = Bytes(c.key), data = Bytes(c.plain);
    uint8_t k[24];
    std::copy(key.begin(), key.end(), k);
    hv::net::TripleDesCbc cipher(k);
    std::vector<uint8_t> out = data;
    ASSERT_TRUE(cipher.Encrypt(out.data(), out.size(), false));
    // With a zero vector the first block is E(P xor 0) = E(P), so a published ECB value can check
    // CBC output.
    EXPECT_EQ(Hex(out.data(), 8), c.first_block);
    // Each later block is E(P xor previous C), computed here by ECB.
    for (size_t b = 8; b < out.size(); b += 8) {
      uint8_t x[8], y[8];
      // data still holds the plaintext and out the ciphertext. For b = 8 this is the second
      // plaintext block xor the first ciphertext block. The 8-byte vector has no second block and
      // skips the loop.
      for (int i = 0; i < 8; ++i) x[i] = data[b + i] ^ out[b - 8 + i];
      EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex(ecb, EVP_des_ede3_ecb(), nullptr, k, nullptr);
      // With padding off, one 8-byte block in is one 8-byte block out, and no final call is
      // needed.
      EVP_CIPHER_CTX_set_padding(ecb, 0);
      EVP_EncryptUpdate(ecb, y, &n, x, 8);
      EVP_CIPHER_CTX_free(ecb);
      EXPECT_EQ(Hex(out.data() + b, 8), Hex(y, 8));
    }
    size_t plain = 0;
    // The same object has just encrypted, yet decryption must begin from the zero vector, or the
    // first block would not come back as in data.
    ASSERT_TRUE(cipher.Decrypt(out.data(), out.size(), false, plain));
    EXPECT_EQ(out, data);
  }
}

TEST_F(Crypt, DerivesTheKeyWindowsDerives) {
  // Independently: MD5 of the material, the 0x36 and 0x5C buffers, the
  // first 24 bytes of their two hashes; then OpenSSL's own CBC with PKCS#5.
  const std::string material = "0123456789abcdef";
  uint8_t h[16], a[16], b[16];
  unsigned n = 0;
  EVP_Digest(material.data(), material.size(), h, &n, EVP_md5(), nullptr);
  uint8_t inner[64], outer[64];
  // The 16 hash bytes are extended with zeros to 64, so bytes 16 to 63 are plain 0x36 in one
  // buffer and plain 0x5C in the other.
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<uint8_t>(0x36 ^ (i < 16 ? h[i] : 0));
    outer[i] = static_cast<uint8_t>(0x5C ^ (i < 16 ? h[i] : 0));
  }
  EVP_Digest(inner, 64, a, &n, EVP_md5(), nullptr);
  EVP_Digest(outer, 64, b, &n, EVP_md5(), nullptr);
  uint8_t key[24];
  // MD5 gives 16 bytes and Triple DES needs 24: the whole first hash, then 8 bytes of the second,
  // whose other half is dropped.
  std::copy(a, a + 16, key);
  std::copy(b, b + 8, key + 16);

  const std::string secret = "sesstoken value";
  // The secret has 15 bytes, so PKCS#5 adds one byte of value 1 and the result is 16. The update
  // call yields the first full block (len1 = 8) and the final call the padded one (len2 = 8). The
  // 31 bytes reserved are more than enough.
  std::vector<uint8_t> expected(secret.size() + 16);
  int len1 = 0, len2 = 0;
  const uint8_t iv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, expected.data(), &len1, reinterpret_cast<const uint8_t*>(secret.data()),
                    static_cast<int>(secret.size()));
  EVP_EncryptFinal_ex(ctx, expected.data() + len1, &len2);
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(static_cast<size_t>(len1 + len2));

  HCRYPTKEY hkey = Key(material);
  std::vector<uint8_t> data(secret.begin(), secret.end());
  // Encryption works in place and grows the data from 15 to 16 bytes, so the buffer needs room
  // past the text. length carries the plaintext size in and the ciphertext size out.
  data.resize(64);
  DWORD length = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(hkey, 0, TRUE, 0, data.data(), &length, 64));
  EXPECT_EQ(Hex(data.data(), length), Hex(expected.data(), expected.size()));
  ASSERT_TRUE(CryptDecrypt(hkey, 0, TRUE, 0, data.data(), &length));
  // Decryption has to set length back to 15. The padding byte may still lie behind it, which is
  // why the string ends at length and not at the end of the buffer.
  EXPECT_EQ(std::string(data.begin(), data.begin() + length), secret);
  EXPECT_TRUE(CryptDestroyKey(hkey));
}

TEST_F(Crypt, PaddingSizesAndRoundTrips) {
  HCRYPTKEY key = Key("round trip");
  // The lengths sit on both sides of a block boundary: 7 pads to 8, but 8 pads to 16, since a full
  // block still gets padding. 0 becomes 8 and 246 becomes 248. Padding adds 1 to 8 bytes, so
  // length + 8 always fits.
  for (DWORD length : {0u, 1u, 7u, 8u, 9u, 16u, 246u}) {
    std::vector<BYTE> data(length + 8);
    for (DWORD i = 0; i < length; ++i) data[i] = static_cast<BYTE>(i * 13 + 1);
    const std::vector<BYTE> original(data.begin(), data.begin() + length);
    DWORD size = length;
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &size, 0));  // the size only
    EXPECT_EQ(size, (length / 8 + 1) * 8) << length;
    // The size query has overwritten size with the padded length, so the plaintext length must be
    // set again, or padding bytes would be encrypted as text.
    size = length;
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &size, static_cast<DWORD>(data.size())));
    EXPECT_EQ(size, (length / 8 + 1) * 8);
    ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &size));
    EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + size), original) << length;
  }
  // A buffer one block short: ERROR_MORE_DATA with the size needed, data untouched.
  std::vector<BYTE> field(254, 'p');
  // 250 / 8 is 31, plus one block is 32, so 256 bytes are needed and 254 are there.
  DWORD size = 250;
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, field.data(), &size, 254));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(field, std::vector<BYTE>(254, 'p'));
  EXPECT_TRUE(CryptDestroyKey(key));
}

// One message of 40 bytes is encrypted whole and then as 16 + 24. The two results agree only if
// the second call continues from the last ciphertext block of the first.
TEST_F(Crypt, ChainCarriesOverUntilTheFinalCall) {
  HCRYPTKEY key = Key("chain");
  std::vector<BYTE> whole(40), pieces;
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<BYTE>(i);
  pieces = whole;
  whole.resize(48);
  DWORD size = 40;
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, whole.data(), &size, 48));
  pieces.resize(48);
  DWORD a = 16, b = 24;
  // Not final, so no padding: 16 bytes go in, 16 come out, and a buffer of exactly 16 is enough.
  // The final call pads 24 to 32, giving 48 in total.
  ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, pieces.data(), &a, 16));
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, pieces.data() + 16, &b, 32));
  EXPECT_EQ(a + b, 48u);
  EXPECT_EQ(pieces, whole);
  // After the final call the next message starts from the zero vector again.
  std::vector<BYTE> again(48);
  for (size_t i = 0; i < 40; ++i) again[i] = static_cast<BYTE>(i);
  size = 40;
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, again.data(), &size, 48));
  EXPECT_EQ(again, whole);

  // Padding belongs to the final call, so a piece before it must be whole blocks; 5 bytes are
  // refused.
  DWORD odd = 5;
  EXPECT_FALSE(CryptEncrypt(key, 0, FALSE, 0, again.data(), &odd, 48));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(Crypt, DecryptRefusesWhatIsNotItsCiphertext) {
  HCRYPTKEY key = Key("one"), other = Key("two");
  std::vector<BYTE> data(16, 'k');
  DWORD size = 8;
  // 8 bytes of text become 16: the text and a full block of padding.
  ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &size, 16));
  // Decryption works in place, so the wrong key gets a copy and the good ciphertext stays intact
  // for the last step.
  std::vector<BYTE> copy = data;
  size = 16;
  EXPECT_FALSE(CryptDecrypt(other, 0, TRUE, 0, copy.data(), &size));  // wrong key: the padding is garbage
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  // 15 is not a whole number of blocks. The empty input below fails too, because even an empty
  // message encrypts to one block of padding.
  size = 15;
  EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  size = 0;
  EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  size = 16;  // the failed calls reset the chain: the good ciphertext still decrypts
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &size));
  EXPECT_EQ(size, 8u);
  CryptDestroyKey(key);
  CryptDestroyKey(other);
}

TEST_F(Crypt, DeriveKeyArguments) {
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_MD5, 0, 0, &hash));
  HCRYPTKEY key = 0;
  // The two refused calls must leave the hash usable, since the third derives from the same
  // handle. Its flags of 0 ask for the default length.
  EXPECT_FALSE(CryptDeriveKey(prov_, CALG_3DES, hash, 0x00800000, &key));  // 128 bits is not Triple DES
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
  EXPECT_FALSE(CryptDeriveKey(prov_, 0x6801 /* RC4 */, hash, 0, &key));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  ASSERT_TRUE(CryptDeriveKey(prov_, CALG_3DES, hash, 0, &key));
  const BYTE more = 1;
  EXPECT_FALSE(CryptHashData(hash, &more, 1, 0));  // deriving ended the hash
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
  HCRYPTKEY unused = 0;
  // Hash and key handles are both plain integers to the compiler, so a mix-up has to be caught at
  // run time. The key must survive it, as its own destroy call below still succeeds.
  EXPECT_FALSE(CryptDeriveKey(prov_, CALG_3DES, key, 0, &unused));  // a key is not a hash
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
  EXPECT_FALSE(CryptDestroyHash(key));
  EXPECT_TRUE(CryptDestroyKey(key));
  EXPECT_FALSE(CryptDestroyKey(key));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A finished hash takes no more data but remains a live handle that its owner must destroy.
  EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST(CryptContext, AcquireRandomRelease) {
  struct Case {
    LPCWSTR container;
    LPCWSTR provider;
    DWORD type;
    DWORD flags;
    HRESULT error;
  };
  const Case cases[] = {
      {nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, S_OK},
      {nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, S_OK},
      {L"keys", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_BAD_KEYSET},
      {nullptr, nullptr, PROV_RSA_FULL, 0, NTE_BAD_FLAGS},
      {nullptr, nullptr, 13, CRYPT_VERIFYCONTEXT, NTE_BAD_PROV_TYPE},
      {nullptr, L"Some Other Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
  };
  for (const Case& c : cases) {
    // A value that is neither zero nor a real handle, so the check in the failure branch proves
    // that a refused call clears it.
    HCRYPTPROV prov = 123;
    BOOL ok = CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags);
    // Folds success and failure into one value: S_OK, or the last error cast to the signed type
    // the table uses.
    EXPECT_EQ(ok ? S_OK : static_cast<HRESULT>(GetLastError()), c.error);
    if (ok) {
      // Both buffers start as zeros, so a generator that wrote nothing would leave them equal and
      // fail the check. Two random 32-byte values being equal by chance is not a practical
      // concern.
      BYTE a[32] = {}, b[32] = {};
      ASSERT_TRUE(CryptGenRandom(prov, sizeof a, a));
      ASSERT_TRUE(CryptGenRandom(prov, sizeof b, b));
      EXPECT_NE(Hex(a, 32), Hex(b, 32));
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
      EXPECT_FALSE(CryptReleaseContext(prov, 0));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
      EXPECT_FALSE(CryptGenRandom(prov, sizeof a, a));
    } else {
      EXPECT_EQ(prov, 0u);
    }
  }
}
}  // namespace
