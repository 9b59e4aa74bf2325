// A real MIT Kerberos realm for one test process: a KDC on a loopback port
// with its database, an HTTP service key in a keytab, and a user with a
// ticket.
//
//   hv::test::KerberosRealm realm;
//   if (!realm.available()) GTEST_SKIP() << realm.why();
//   ASSERT_TRUE(realm.Start()) << realm.why();
//   ASSERT_TRUE(realm.Kinit()) << realm.why();   // the default ccache now holds the user's ticket
//   hv::test::NegotiateAcceptor acceptor(realm.keytab());
//
// The realm is HV.TEST; its service principals are HTTP/localhost and
// HTTP/127.0.0.1, its user "user".  While the object lives, KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5CCNAME and KRB5_KTNAME point into its temporary
// folder (they are restored afterwards), so Kerberos calls of this process
// use the realm.  The KDC is stopped in the destructor.
//
// Thread safety: changes the environment; make and destroy it while no
// other thread of the test runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hvtesting/temp_dir.h"

namespace hv::test {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "HV.TEST";
  static constexpr const char* kUser = "user";

  KerberosRealm();
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  // False when the MIT KDC programs are not installed.
  bool available() const;
  // What went wrong last (or why the realm is not available).
  const std::string& why() const { return why_; }

  // Creates the database and the principals and starts the KDC; false (with
  // why()) on failure.
  bool Start();
  // Gets the user's ticket into the default credential cache.
  bool Kinit();
  // Empties the default credential cache.
  void Kdestroy();

  std::filesystem::path keytab() const { return dir_ / "http.keytab"; }
  uint16_t port() const { return port_; }

 private:
  bool Run(const std::vector<std::string>& argv);

  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  pid_t kdc_ = -1;
  uint16_t port_ = 0;
  std::string why_;
};

}  // namespace hv::test
