// TLS streams of HRNP connections.
#include "hrnp/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace repoclient {

namespace {

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a
// connection the peer has closed; the signal is held back for the thread
// while a call runs and taken if it came, so the call just fails.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before belongs to other code, so the destructor leaves it alone.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The zero timeout collects the pending signal without waiting. This has to happen before
        // the old mask returns, or the signal would be delivered at that moment.
        timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

class TlsStream : public HrnpStream {
 public:
  TlsStream(SSL* ssl, SSL_CTX* context) : ssl_(ssl), context_(context) {}
  ~TlsStream() override {
    NoSigpipe hold;
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    // The context is freed only on the client side; HrnpTlsAccept passes null because its context
    // stays with the caller.
    if (context_ != nullptr) SSL_CTX_free(context_);
  }
  int Receive(char* into, int count, int* wsa) override {
    int got = SSL_read(ssl_, into, count);
    if (got > 0) return got;
    // The peer's TLS close notice is the orderly end and gives 0; other failures are reported as a
    // reset connection.
    if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) return 0;
    ERR_clear_error();
    *wsa = WSAECONNRESET;
    return -1;
  }
  int Send(const char* from, int count, int* wsa) override {
    NoSigpipe hold;
    int sent = SSL_write(ssl_, from, count);
    if (sent > 0) return sent;
    ERR_clear_error();
    *wsa = WSAECONNRESET;
    return -1;
  }
  // Counts bytes OpenSSL has already taken from the socket, which poll on the descriptor no longer
  // shows.
  bool Buffered() override { return SSL_has_pending(ssl_) == 1; }
  bool Readable() override {
    const int fd = SSL_get_fd(ssl_);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return true;
    // On a blocking socket SSL_peek would wait for the rest of a partial record; non-blocking, it
    // comes back with SSL_ERROR_WANT_READ.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char byte = 0;
    int got = 0;
    int why = SSL_ERROR_NONE;
    {
      NoSigpipe hold;  // a record read can make OpenSSL answer
      got = SSL_peek(ssl_, &byte, 1);
      // Asked right after the peek, since SSL_get_error looks at errno and the calls below may
      // change it.
      if (got <= 0) why = SSL_get_error(ssl_, got);
    }
    // Receive and Send expect the socket in its former mode.
    fcntl(fd, F_SETFL, flags);
    if (got > 0) return true;
    ERR_clear_error();
    // An end or a failure counts as readable, so the caller goes on to Receive and learns of it
    // there.
    return why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE;
  }

 private:
  SSL* ssl_;
  SSL_CTX* context_;
};

}  // namespace

std::unique_ptr<HrnpStream> HrnpTlsAccept(SSL_CTX* context, SOCKET socket) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return nullptr;
  SSL_set_fd(ssl, static_cast<int>(socket));
  NoSigpipe hold;
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return std::make_unique<TlsStream>(ssl, nullptr);
}

std::unique_ptr<HrnpStream> HrnpTlsClient(SOCKET socket, const std::string& server, int timeoutMs) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(context);
  // With SSL_VERIFY_PEER the client handshake fails on a certificate that does not verify, and the
  // name set below is part of that check.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_set_tlsext_host_name(ssl, server.c_str());
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = X509_VERIFY_PARAM_set1_ip_asc(check, server.c_str()) == 1 ||
               X509_VERIFY_PARAM_set1_host(check, server.c_str(), server.size()) == 1;
  const int fd = static_cast<int>(socket);
  // The handshake is bounded like every other wait of the client.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  timeval none{0, 0};
  // 2500 ms becomes 2 s and 500000 us; a negative limit sets none.
  if (timeoutMs >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_set_fd(ssl, fd);
  NoSigpipe hold;
  bool ok = named && SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  // A zero timeval switches the receive limit off again for the reads after the handshake.
  if (timeoutMs >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (!ok) {
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    return nullptr;
  }
  // The stream takes over both the SSL object and the context and frees them in its destructor.
  return std::make_unique<TlsStream>(ssl, context);
}

}  // namespace repoclient
