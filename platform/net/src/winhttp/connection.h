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
      : InternetObject(HandleKind::kConnect), session_(std::move(session)), host_(std::move(host)), port_(port) {}

  const std::shared_ptr<Session>& session() const { return session_; }
  const std::string& host() const { return host_; }
  INTERNET_PORT port() const { return port_; }

 private:
  const std::shared_ptr<Session> session_;
  const std::string host_;
  const INTERNET_PORT port_;
};
}  // namespace hv::net
