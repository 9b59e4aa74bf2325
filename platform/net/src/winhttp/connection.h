// A WinHTTP connect handle: one server name and port of a session.
//
// Thread safety: immutable after construction.
#pragma once

#include <memory>
#include <string>

#include "internet_object.h"
#include "session.h"

namespace hv::net {
class Connection : public InternetObject {
 public:
  // `host` is ASCII: a name or an IP literal (IPv6 without brackets).
  Connection(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port)
      : InternetObject(HandleKind::kConnect),
        session_(std::move(session)),
        host_(std::move(host)),
        port_(port),
        http_origin_(Origin(false)),
        https_origin_(Origin(true)) {}

  const std::shared_ptr<Session>& session() const { return session_; }
  const std::string& host() const { return host_; }
  INTERNET_PORT port() const { return port_; }
  // "http://host:port" or "https://host:port", the URL of a request without
  // its target (the scheme's port when the port is 0).
  const std::string& origin(bool secure) const { return secure ? https_origin_ : http_origin_; }

 private:
  std::string Origin(bool secure) const {
    std::string url = secure ? "https://" : "http://";
    url += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    const unsigned port = port_ ? port_ : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    return url + ":" + std::to_string(port);
  }

  const std::shared_ptr<Session> session_;
  const std::string host_;
  const INTERNET_PORT port_;
  const std::string http_origin_, https_origin_;
};
}  // namespace hv::net
