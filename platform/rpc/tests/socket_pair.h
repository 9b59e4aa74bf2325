// A connected pair of Unix-domain stream sockets for tests: `theirs` goes
// to a Connection (which closes it), `ours` plays the peer and is closed
// with the pair unless a test takes it (std::exchange(ours, -1)).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

namespace probe_test {

struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      theirs = fds[1];
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (ours >= 0) ::close(ours);
  }
};

}  // namespace probe_test
