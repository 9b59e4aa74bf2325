/*
 * Copies what a caller may later ask about the server's certificate out of OpenSSL's live objects
 * and into plain values. Capture goes from the curl handle to its SSL session and certificate, and
 * converts dates, names and algorithm names. The result no longer depends on the connection, so
 * Export can hand out fresh copies after the transfer has ended.
 */
#include "peer_certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "../local_memory.h"
#include "globalmem.h"
#include "../utf8_text.h"

namespace hv::net {
namespace {
// A missing or unreadable time, or one before 1601, gives an all-zero FILETIME.
FILETIME ToFileTime(const ASN1_TIME* t) {
  FILETIME ft{};
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return ft;
  const int64_t unix_seconds = timegm(&tm);
  // FILETIME counts 100 ns steps from 1601, which lies 11644473600 seconds before the Unix epoch;
  // Unix time 0 becomes 116444736000000000.
  const int64_t ticks = (unix_seconds + 11644473600LL) * 10000000LL;
  if (ticks < 0) return ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

// The values of the name's parts in certificate order, one per line.
std::wstring NameText(const X509_NAME* name) {
  std::wstring out;
  for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A part that cannot be converted is left out and adds no empty line.
    if (n < 0) continue;
    if (!out.empty()) out += L"\r\n";
    out += FromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n)));
    OPENSSL_free(utf8);
  }
  return out;
}

std::wstring Ascii(const char* s) { return s ? FromUtf8(s) : std::wstring(); }
}  // namespace

std::optional<PeerCertificate> PeerCertificate::Capture(CURL* easy) {
  struct curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
      session->backend != CURLSSLBACKEND_OPENSSL || !session->internals)
    return std::nullopt;
  SSL* ssl = static_cast<SSL*>(session->internals);
  // The get0 call lends the certificate without taking a reference, so it must not be freed here.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  PeerCertificate pc;
  pc.expiry = ToFileTime(X509_get0_notAfter(cert));
  pc.start = ToFileTime(X509_get0_notBefore(cert));
  pc.subject = NameText(X509_get_subject_name(cert));
  pc.issuer = NameText(X509_get_issuer_name(cert));
  pc.protocol = Ascii(SSL_get_version(ssl));
  pc.signature = Ascii(OBJ_nid2ln(X509_get_signature_nid(cert)));
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  pc.cipher = Ascii(cipher ? SSL_CIPHER_get_name(cipher) : nullptr);
  pc.key_bits = cipher ? static_cast<DWORD>(SSL_CIPHER_get_bits(cipher, nullptr)) : 0;
  return pc;
}

bool PeerCertificate::Export(WINHTTP_CERTIFICATE_INFO& info) const {
  std::memset(&info, 0, sizeof info);
  // Slots and texts are paired by position; a new string needs its entry at the same index in
  // both, and a higher loop bound.
  LPWSTR* slots[] = {&info.lpszSubjectInfo, &info.lpszIssuerInfo, &info.lpszProtocolName,
                     &info.lpszSignatureAlgName, &info.lpszEncryptionAlgName};
  const std::wstring* texts[] = {&subject, &issuer, &protocol, &signature, &cipher};
  for (int i = 0; i < 5; ++i) {
    *slots[i] = AllocLocalText(*texts[i]);
    if (!*slots[i]) {
      // The structure was zeroed at the start, so slots not yet reached hold null here, not stray
      // pointers. Zeroing it again keeps the freed ones from the caller.
      for (LPWSTR* s : slots) LocalFree(*s);
      std::memset(&info, 0, sizeof info);
      return false;
    }
  }
  info.ftExpiry = expiry;
  info.ftStart = start;
  info.dwKeySize = key_bits;
  return true;
}
}  // namespace hv::net
