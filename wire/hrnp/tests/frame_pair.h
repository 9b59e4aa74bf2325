// A connection over one end of a socket pair whose other end the test
// writes (and reads) by hand; channels 0 and 1 are registered.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "hrnp/hrnp.h"

namespace repoclient::testing {

struct FramePair {
  FramePair() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    peer = ends[1];
    connection = HrnpConnectionCreate();
    connection->socket = HrnpSocketAdopt(static_cast<SOCKET>(ends[0]));
    for (int32_t n : {0, 1}) {
      HrnpChannel* ch = HrnpChannelCreate(connection);
      HrnpRegisterChannel(connection, ch, n);
      HrnpChannelRelease(ch);  // the list keeps it
      (n == 0 ? zero : one) = ch;
    }
  }
  ~FramePair() {
    std::vector<HrnpChannel*> channels;
    channels.swap(connection->channels);
    for (HrnpChannel* ch : channels) HrnpChannelRelease(ch);
    HrnpConnectionRelease(connection);
    if (peer >= 0) close(peer);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
  std::string ReadPeer() const {
    char buffer[8192];
    ssize_t got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

  int peer = -1;
  HrnpConnection* connection = nullptr;
  HrnpChannel* zero = nullptr;
  HrnpChannel* one = nullptr;
};

}  // namespace repoclient::testing
