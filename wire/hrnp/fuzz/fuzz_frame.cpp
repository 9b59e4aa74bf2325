// The frame reader over arbitrary bytes: every frame it takes must be
// well formed and within the bounds, and it must come to the end of the
// bytes without hanging, whatever they hold.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hrnp/hrnp.h"

using namespace repoclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  int buffer = 1 << 20;
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (::write(ends[1], data, size) != static_cast<ssize_t>(size)) {
    close(ends[0]);
    close(ends[1]);
    return 0;
  }
  close(ends[1]);
  HrnpConnection* c = HrnpConnectionCreate();
  c->socket = HrnpSocketAdopt(static_cast<SOCKET>(ends[0]));
  for (int32_t n : {0, 1, 3}) {
    HrnpChannel* ch = HrnpChannelCreate(c);
    HrnpRegisterChannel(c, ch, n);
    HrnpChannelRelease(ch);
  }
  // Each frame read consumes at least one byte, so this ends.
  for (size_t rounds = 0; rounds <= size + 1; ++rounds) {
    HrnpMessage* m = HrnpMessageOf(HrnpReceive(c, nullptr, 0, 0));
    if (m == nullptr) break;
    if (m->kind == kHrnpNone || m->whole.size() > kHrnpPayloadMax + 2) abort();
    HrnpFreeMessage(m);
  }
  std::vector<HrnpChannel*> channels;
  channels.swap(c->channels);
  for (HrnpChannel* ch : channels) HrnpChannelRelease(ch);
  HrnpConnectionRelease(c);
  return 0;
}
