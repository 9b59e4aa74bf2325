// Thread message queues.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "clock.h"
#include "dispatcher.h"
#include "win32_error.h"
#include "winuser.h"

namespace hv::detail {
namespace {

// Its state is guarded by the dispatcher mutex, so that a wait on objects
// and on the queue (MsgWaitForMultipleObjects) is one wait.
class MessageQueue : public Waitable {
 public:
  // What the owner is waiting for; only the owner waits on its queue.
  HWND filterWnd = nullptr;
  // TryAcquire is not handed a filter, so the owner stores it here before waiting. Both limits 0
  // mean every message number.
  UINT filterMin = 0, filterMax = 0;

  // Only looks, removing nothing: the wait reports that a message is there, and the owner fetches
  // it afterwards.
  bool TryAcquire(DWORD, bool*) override { return Find(filterWnd, filterMin, filterMax, false, nullptr); }

  // The caller holds the dispatcher lock. The message is added before the waiters wake, so they
  // find it.
  void Post(const MSG& msg) {
    messages_.push_back(msg);
    WakeWaiters();
  }
  // Kept as a flag and not queued: a second call before the quit is fetched replaces the code and
  // still yields a single WM_QUIT.
  void Quit(int code) {
    quitPending_ = true;
    quitCode_ = code;
    WakeWaiters();
  }
  // With the dispatcher lock held.
  bool Find(HWND hwnd, UINT min, UINT max, bool remove, MSG* out) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (!Matches(*it, hwnd, min, max)) continue;
      if (out) *out = *it;
      if (remove) messages_.erase(it);
      return true;
    }
    // Reached only when no posted message matches, so a pending quit comes after those. It ignores
    // the filter.
    if (!quitPending_) return false;
    if (out) *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, static_cast<DWORD>(TickMsLocked()), {0, 0}};
    if (remove) quitPending_ = false;
    return true;
  }

 private:
  static bool Matches(const MSG& m, HWND hwnd, UINT min, UINT max) {
    // The window value -1 asks for messages posted to the thread itself, those without a window.
    if (hwnd == reinterpret_cast<HWND>(-1)) {
      if (m.hwnd) return false;
    } else if (hwnd && m.hwnd != hwnd) {
      return false;
    }
    // A posted WM_QUIT passes any number range, but not the window test above. With limits 0x100
    // and 0x108, 0x102 passes and 0x200 does not.
    if (m.message == WM_QUIT || (min == 0 && max == 0)) return true;
    return m.message >= min && m.message <= max;
  }
  std::deque<MSG> messages_;
  bool quitPending_ = false;
  int quitCode_ = 0;
};

// Never destroyed, like the map below, because QueueOwner destructors still need both when threads
// end late in the process.
std::mutex& QueuesLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<DWORD, std::shared_ptr<MessageQueue>>& Queues() {
  static auto* q = new std::map<DWORD, std::shared_ptr<MessageQueue>>;
  return *q;
}

// The calling thread's queue, made on first use and dropped when the
// thread ends.
struct QueueOwner {
  std::shared_ptr<MessageQueue> queue;
  DWORD tid = 0;
  ~QueueOwner() {
    if (!queue) return;
    std::lock_guard<std::mutex> g(QueuesLock());
    // Posts to this thread fail from here on. A poster that already holds the shared pointer keeps
    // the queue itself alive.
    Queues().erase(tid);
  }
};
thread_local QueueOwner t_queue;

MessageQueue& OwnQueue() {
  // Only the owning thread touches t_queue, so the test needs no lock; the map is shared and does.
  // Until a thread first gets here, posts to it fail with ERROR_INVALID_THREAD_ID.
  if (!t_queue.queue) {
    t_queue.queue = std::make_shared<MessageQueue>();
    t_queue.tid = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(QueuesLock());
    Queues()[t_queue.tid] = t_queue.queue;
  }
  return *t_queue.queue;
}

std::atomic<MessageDispatcher> g_dispatcher{nullptr};

}  // namespace
}  // namespace hv::detail

namespace hv {

BOOL PostQueueMessage(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<detail::MessageQueue> q;
  {
    std::lock_guard<std::mutex> g(detail::QueuesLock());
    auto it = detail::Queues().find(threadId);
    // The copied pointer keeps the queue alive once the map lock is released, so that lock is not
    // held while the dispatcher lock is taken.
    if (it != detail::Queues().end()) q = it->second;
  }
  if (!q) return detail::Fail(ERROR_INVALID_THREAD_ID);
  MSG msg{hwnd, message, wParam, lParam, GetTickCount(), {0, 0}};
  DispatcherLock lock;
  q->Post(msg);
  return TRUE;
}

void SetMessageDispatcher(MessageDispatcher dispatcher) { detail::g_dispatcher.store(dispatcher); }

}  // namespace hv

extern "C" BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return hv::PostQueueMessage(idThread, nullptr, Msg, wParam, lParam);
}

extern "C" BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  auto& q = hv::detail::OwnQueue();
  // Taken after OwnQueue, which may lock the queue map, so the two locks are not nested.
  hv::DispatcherLock lock;
  return q.Find(hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE : FALSE;
}

extern "C" BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto& q = hv::detail::OwnQueue();
  for (;;) {
    {
      hv::DispatcherLock lock;
      // WM_QUIT gives 0, which ends the usual message loop.
      if (q.Find(hWnd, wMsgFilterMin, wMsgFilterMax, true, lpMsg)) return lpMsg->message == WM_QUIT ? 0 : 1;
      // Stored under the lock so that the wait looks for the same messages as the search that just
      // failed.
      q.filterWnd = hWnd;
      q.filterMin = wMsgFilterMin;
      q.filterMax = wMsgFilterMax;
    }
    // Waits without the dispatcher lock, so that others can post. The wait takes no message, so
    // the loop searches again.
    hv::detail::WaitOnObjects(nullptr, 0, false, INFINITE, &q);
  }
}

extern "C" BOOL TranslateMessage(const MSG*) { return FALSE; }

extern "C" LRESULT DispatchMessageW(const MSG* lpMsg) {
  // Messages posted to a thread have no window that could handle them.
  if (!lpMsg || !lpMsg->hwnd) return 0;
  // Loaded once, so the null test and the call see the same pointer.
  hv::MessageDispatcher d = hv::detail::g_dispatcher.load();
  return d ? d(lpMsg) : 0;
}

extern "C" void PostQuitMessage(int nExitCode) {
  auto& q = hv::detail::OwnQueue();
  hv::DispatcherLock lock;
  q.Quit(nExitCode);
}

extern "C" DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                             DWORD, DWORD dwFlags) {
  // One place is kept back for the queue, which is waited on along with the objects.
  if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (nCount && !pHandles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto& q = hv::detail::OwnQueue();
  // Owning references, which keep the raw pointers in objects valid if another thread closes a
  // handle during the wait.
  std::shared_ptr<hv::KernelObject> refs[MAXIMUM_WAIT_OBJECTS];
  hv::Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  if (!hv::detail::ResolveWaitables(nCount, pHandles, refs, objects)) return WAIT_FAILED;
  {
    hv::DispatcherLock lock;
    // Clears what an earlier GetMessageW stored; any message or a pending quit now counts.
    q.filterWnd = nullptr;
    q.filterMin = q.filterMax = 0;
  }
  return hv::detail::WaitOnObjects(objects, nCount, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, &q);
}

extern "C" DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                           DWORD dwMilliseconds, DWORD dwWakeMask) {
  return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                     fWaitAll ? MWMO_WAITALL : 0);
}
