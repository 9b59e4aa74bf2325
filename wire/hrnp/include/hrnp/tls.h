// TLS under an HRNP connection (OpenSSL): the client's side, which checks
// the server's certificate and name against the system's trusted
// certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured), and the
// stream over a handshake made elsewhere (the engine's side).
#pragma once

#include <memory>
#include <string>

#include "hrnp/hrnp.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace repoclient {

// The TLS stream over a connected socket after a handshake that names
// `server`, within `timeoutMs`; null when the handshake or the check of the
// certificate fails.
std::unique_ptr<HrnpStream> HrnpTlsClient(SOCKET socket, const std::string& server, int timeoutMs);
// The stream over an accepted socket after the server's handshake with
// `context`; null when the handshake fails.
std::unique_ptr<HrnpStream> HrnpTlsAccept(SSL_CTX* context, SOCKET socket);

}  // namespace repoclient
