/*
 * Makes self-signed TLS certificates for tests and lets the process trust one for a while. Make
 * builds a P-256 key and an X.509 certificate in memory, signs the certificate with its own key
 * and returns both as PEM text, throwing when a checked OpenSSL step fails. ScopedTrust writes the
 * certificate to a file and points SSL_CERT_FILE at it until the object is destroyed.
 */
#include "hvtesting/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace hv::test {
namespace {
// The free function is a template argument, so the deleter holds no state. It has to return void,
// which is why BIO uses BIO_free_all and not BIO_free.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, so it is passed as both issuer and subject.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

std::string Pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is destroyed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace

TestCertificate TestCertificate::Make(const Options& o) {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, the DER integer needs no leading zero byte and stays within 16 bytes;
  // 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  TestCertificate out;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Both limits are offsets from now and may be negative: at 1700000000, an offset of -3600 gives
  // 1699996400. A negative not_after makes a certificate that has already expired.
  out.not_before_unix = now + o.not_before.count();
  out.not_after_unix = now + o.not_after.count();
  Check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(out.not_before_unix)) != nullptr,
        "notBefore");
  Check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(out.not_after_unix)) != nullptr,
        "notAfter");

  // Points into the certificate, so entries added here change its subject directly and nothing is
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  };
  if (!o.organization.empty()) add("O", o.organization);
  add("CN", o.common_name);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());

  std::string san;
  for (const std::string& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const std::string& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExtension(cert.get(), NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set above.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  out.certificate_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.private_key_pem =
      Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

ScopedTrust::ScopedTrust(const TestCertificate& certificate) : dir_("hv-trust") {
  // Left empty when the variable was not set, so the destructor can tell "unset it" from "put the
  // old value back".
  if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
  const std::filesystem::path file = dir_ / "trusted.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // variable names it.
  std::ofstream(file) << certificate.certificate_pem;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  if (previous_)
    setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}
}  // namespace hv::test
