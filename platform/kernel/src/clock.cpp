// The injectable clock (hvclock.h) and the functions that read it.
#include "clock.h"

#include <time.h>

#include <atomic>

#include "dispatcher.h"
#include "hvclock.h"

namespace hv {
namespace {

// Manual clock state, guarded by the dispatcher mutex so that waits see a
// consistent deadline; the flag is atomic for lock-free readers.
std::atomic<bool> g_manual{false};
// Milliseconds, as GetTickCount64 reports them; g_manualSystem counts 100 ns units since 1601, in
// UTC.
ULONGLONG g_manualTick = 0;
ULONGLONG g_manualSystem = 0;

// 11644473600 seconds between 1601 and 1970, times 10000000 units a second.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

}  // namespace

namespace detail {

ULONGLONG RealTickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

ULONGLONG TickMsLocked() { return g_manual.load() ? g_manualTick : RealTickMs(); }

bool ManualClockLocked() { return g_manual.load(); }

// The first test keeps real-clock readers off the mutex; the second is needed because UseRealClock
// may run before the lock is taken. DispatcherMutex is not recursive, so a caller that already
// holds it would deadlock here.
ULONGLONG SystemTimeNow() {
  if (g_manual.load()) {
    std::lock_guard<std::mutex> guard(DispatcherMutex());
    if (g_manual.load()) return g_manualSystem;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10000000u +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
}

}  // namespace detail

// Both values are written before the flag, so a reader that sees the flag and then locks finds
// them set.
void SetManualClock(ULONGLONG tickCountMs, ULONGLONG systemTimeUtc) {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  g_manualTick = tickCountMs;
  g_manualSystem = systemTimeUtc;
  g_manual.store(true);
  detail::WakeAllWaitersLocked(true);
}

// Tick and system time move together: 1500 ms adds 1500 to the tick and 15000000 units to the
// system time. Passing false keeps the waits' deadlines, so those now reached can expire. Does
// nothing under the real clock.
void AdvanceManualClock(ULONGLONG ms) {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  if (!g_manual.load()) return;
  g_manualTick += ms;
  g_manualSystem += ms * 10000u;
  detail::WakeAllWaitersLocked(false);
}

// Moves only the system time. The tick count stays, so no waiter is woken.
void SetManualSystemTime(ULONGLONG systemTimeUtc) {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  if (g_manual.load()) g_manualSystem = systemTimeUtc;
}

void UseRealClock() {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  g_manual.store(false);
  detail::WakeAllWaitersLocked(true);
}

bool ManualClockActive() { return g_manual.load(); }

}  // namespace hv

extern "C" ULONGLONG GetTickCount64() {
  if (!hv::g_manual.load()) return hv::detail::RealTickMs();
  std::lock_guard<std::mutex> guard(hv::detail::DispatcherMutex());
  // Tests the flag again under the lock, so a switch back to the real clock in between yields the
  // real tick.
  return hv::detail::TickMsLocked();
}

// Keeps the low 32 bits, so the count wraps to 0 after 4294967296 ms, about 49.7 days.
extern "C" DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

extern "C" void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  ULONGLONG t = hv::detail::SystemTimeNow();
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

extern "C" void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, lpSystemTime);
}

extern "C" void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(&ft);
  // When the conversion to local time fails, the caller gets UTC.
  if (!FileTimeToLocalFileTime(&ft, &local)) local = ft;
  FileTimeToSystemTime(&local, lpSystemTime);
}
