// The pipe I/O thread: one poll loop over the descriptors of every pending
// overlapped pipe operation.
#include "pipe_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace hv::detail {
namespace {

struct IoThread {
  std::list<PendingIo> pending;
  int wake = -1;
  bool started = false;
};

IoThread& Io() {
  static auto* t = new IoThread;
  return *t;
}

void Wake() {
  uint64_t one = 1;
  if (write(Io().wake, &one, sizeof one) < 0) return;  // the counter is full: a wake-up is due anyway
}

void Run() {
  IoThread& t = Io();
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{t.wake, POLLIN, 0});
    {
      std::lock_guard<std::mutex> g(PipeLock());
      for (const PendingIo& io : t.pending) fds.push_back(pollfd{io.fd, io.events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      if (read(t.wake, &n, sizeof n) < 0) {
      }
    }
    std::lock_guard<std::mutex> g(PipeLock());
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Only operations still pending on that descriptor; a cancelled one
      // is gone, and a descriptor closed meanwhile has no operation left.
      for (auto it = t.pending.begin(); it != t.pending.end();) {
        if (it->fd == fds[i].fd && (it->events & fds[i].events) && it->attempt())
          it = t.pending.erase(it);
        else
          ++it;
      }
    }
  }
}

}  // namespace

std::mutex& PipeLock() {
  static auto* m = new std::mutex;
  return *m;
}

void AddPending(PendingIo io) {
  IoThread& t = Io();
  if (!t.started) {
    t.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread(Run).detach();
    t.started = true;
  }
  t.pending.push_back(std::move(io));
  Wake();
}

void CancelPending(const void* owner) {
  IoThread& t = Io();
  bool any = false;
  for (auto it = t.pending.begin(); it != t.pending.end();) {
    if (it->owner == owner) {
      it->abort();
      it = t.pending.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) Wake();
}

}  // namespace hv::detail
