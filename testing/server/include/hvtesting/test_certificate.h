// Certificates made at run time for TLS tests: a self-signed server
// certificate (EC P-256, SHA-256) with the names and validity a test asks
// for, and a way to make this process trust it.
//
//   hv::test::TestCertificate cert = hv::test::TestCertificate::Make({});
//   hv::test::ScopedTrust trust(cert);   // clients of this process accept it
//   hv::test::ScriptedServer server({.tls = cert});
//
// Thread safety: Make is reentrant.  ScopedTrust changes the environment
// (SSL_CERT_FILE): make and destroy it while no other thread of the test
// runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hvtesting/temp_dir.h"

namespace hv::test {

struct TestCertificate {
  struct Options {
    std::string common_name = "localhost";
    std::string organization = "Halvorn Test";
    std::vector<std::string> dns_names = {"localhost"};
    std::vector<std::string> ip_addresses = {"127.0.0.1"};
    // Validity relative to now.
    std::chrono::seconds not_before = std::chrono::hours(-1);
    std::chrono::seconds not_after = std::chrono::hours(24);
  };

  std::string certificate_pem;
  std::string private_key_pem;
  int64_t not_before_unix = 0;  // the validity written into the certificate, in Unix seconds
  int64_t not_after_unix = 0;

  // Throws std::runtime_error when OpenSSL fails.
  static TestCertificate Make(const Options& options);
};

// While it lives, SSL_CERT_FILE names a file holding `certificate` (the
// previous value comes back on destruction).
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestCertificate& certificate);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace hv::test
