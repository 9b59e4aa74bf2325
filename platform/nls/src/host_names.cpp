// Computer names from gethostname and /etc/resolv.conf, and the test hook
// that replaces the host.
#include "host_names.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "hvwchar.h"
#include "utf16.h"
#include "winnls.h"

namespace hv::nls {
namespace {
// Guards the slot, which SetHostIdentityForTesting writes and TestIdentity copies.
std::mutex gTestLock;
std::optional<HostIdentityForTesting>& TestSlot() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed.
  static std::optional<HostIdentityForTesting>* slot = new std::optional<HostIdentityForTesting>;
  return *slot;
}

std::string ResolvConfDomain() {
  std::ifstream in("/etc/resolv.conf");
  std::string line, search;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    // A "domain" line wins at once, even after a "search" line; otherwise the first name of the
    // first "search" line is returned.
    if (key == "domain") return value;
    if (key == "search" && search.empty()) search = value;
  }
  return search;
}
}  // namespace

std::optional<HostIdentityForTesting> TestIdentity() {
  std::lock_guard<std::mutex> hold(gTestLock);
  return TestSlot();
}

std::string HostName() {
  if (auto t = TestIdentity(); t && t->hostName) return *t->hostName;
  char buf[256] = {};
  // Passing one byte less than the buffer keeps the final zero, so even a truncated name is
  // terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::wstring DnsHostName() {
  std::string h = HostName();
  // Without a dot, find gives npos and substr keeps the whole name.
  return WideFromUtf8(h.substr(0, h.find('.')));
}

std::wstring DnsDomain() {
  // A test domain that is set but empty still counts and stops the lookup here.
  if (auto t = TestIdentity(); t && t->dnsDomain) return WideFromUtf8(*t->dnsDomain);
  std::string h = HostName();
  size_t dot = h.find('.');
  if (dot != std::string::npos) return WideFromUtf8(h.substr(dot + 1));
  std::string d = ResolvConfDomain();
  while (!d.empty() && d.back() == '.') d.pop_back();
  return WideFromUtf8(d);
}

std::wstring DnsFullName() {
  std::wstring domain = DnsDomain();
  return domain.empty() ? DnsHostName() : DnsHostName() + L"." + domain;
}

uint32_t MachineHash(uint32_t seed) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!std::getline(in, id) || id.empty()) id = HostName();
  // The seed alters the starting value, so one machine id yields different hashes per seed.
  uint32_t h = 2166136261u ^ seed;  // FNV-1a
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  return h;
}

std::wstring NetBiosName() {
  std::wstring name = DnsHostName().substr(0, 15);
  // _wcsupr works in place and returns the same pointer, from which the result string is built
  // before `name` goes away.
  return _wcsupr(name.data());
}
}  // namespace hv::nls

namespace hv {
void SetHostIdentityForTesting(const HostIdentityForTesting* identity) {
  std::lock_guard<std::mutex> hold(nls::gTestLock);
  // The identity is copied, so the caller's object need not outlive the call; null restores the
  // real host.
  if (identity) nls::TestSlot() = *identity;
  else nls::TestSlot().reset();
}
}  // namespace hv
