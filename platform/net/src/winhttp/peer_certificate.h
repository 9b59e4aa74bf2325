// What a secure request keeps of the server's certificate and of the TLS
// session it was seen in, taken while the connection is live.
//
// Thread safety: pure data; Capture runs on the thread driving the transfer.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "winhttp.h"

namespace hv::net {
struct PeerCertificate {
  FILETIME expiry{};
  FILETIME start{};
  std::wstring subject;
  std::wstring issuer;
  std::wstring protocol;   // "TLSv1.3"
  std::wstring signature;  // "sha256WithRSAEncryption"
  std::wstring cipher;     // "TLS_AES_256_GCM_SHA384"
  DWORD key_bits = 0;      // strength of the cipher

  // The certificate of the TLS connection `easy` is using now; std::nullopt
  // when it has none (plain HTTP, or curl not built on OpenSSL).
  static std::optional<PeerCertificate> Capture(CURL* easy);

  // Fills `info` with copies of the strings allocated as LocalFree expects;
  // false (and `info` zeroed) when memory runs out.
  bool Export(WINHTTP_CERTIFICATE_INFO& info) const;
};
}  // namespace hv::net
