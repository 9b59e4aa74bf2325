// The Win32 kernel functions of the platform layer: last error, handles,
// waits, synchronisation objects, threads, interlocked operations, time and
// time zones, files, temporary files, profile (INI) files, processes, named
// pipes and module loading, implemented on Linux (libhv_platform_kernel).
//
// Paths.  Every path argument is a wide string converted to UTF-8 (file
// names are UTF-8 on disk) and mapped as follows:
//   - "\" separators are accepted and turned into "/";
//   - a leading "\\?\" is dropped;
//   - a drive prefix ("C:" followed by a separator) maps to the root "/",
//     so "C:\data\a.tif" is "/data/a.tif"; a drive letter without a
//     separator after it ("C:a.txt") is refused with ERROR_INVALID_NAME;
//   - "\\.\pipe\<name>" names a named pipe (see CreateNamedPipeW).
// Paths the layer hands out (GetTempPathW, GetModuleFileNameW,
// GetFullPathNameW, GetTempFileNameW, ...) are native paths with "/".
//
// Thread safety: every function may be called from any thread unless its
// comment says otherwise.  The last-error value is per thread.  Each
// function sets the last error on failure (and where Windows sets it on
// success, as ERROR_ALREADY_EXISTS for CreateEventW of an existing name);
// the wait functions leave it alone unless they fail.
#pragma once

#include "hvhandle.h"
#include "winerror.h"
#include "wintypes.h"

// ---- last error, handles ---------------------------------------------------
extern "C" DWORD GetLastError();
extern "C" void SetLastError(DWORD dwErrCode);

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// SECURITY_ATTRIBUTES (wintypes.h) are accepted and ignored by this layer:
// objects are private to the user, and handles are never inherited.

// Drops the handle from the table.  The object itself goes when its last
// user lets go of it (a thread blocked on it keeps it alive).  Null,
// INVALID_HANDLE_VALUE and the pseudo handles fail with ERROR_INVALID_HANDLE.
extern "C" BOOL CloseHandle(HANDLE hObject);

// ---- waits -----------------------------------------------------------------
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_PENDING 0x00000103u
#define STILL_ACTIVE 259u

// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended while owning
// it: the caller now owns it), WAIT_TIMEOUT or WAIT_FAILED.  Time-outs run
// on the clock of hvclock.h.
extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
extern "C" DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// 1 to MAXIMUM_WAIT_OBJECTS handles, no handle twice.  Wait-any answers
// WAIT_OBJECT_0 + the lowest index that is signalled (WAIT_ABANDONED_0 + i
// for an abandoned mutex); wait-all acquires all objects at once or none
// and answers WAIT_OBJECT_0 (WAIT_ABANDONED_0 + the first abandoned one).
extern "C" DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                        DWORD dwMilliseconds);
extern "C" DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                          DWORD dwMilliseconds, BOOL bAlertable);
// Sleep(0) yields.  No APCs exist, so SleepEx always answers 0.
extern "C" void Sleep(DWORD dwMilliseconds);
extern "C" DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---- events, mutexes, semaphores -----------------------------------------
// Named events and mutexes are shared with every process of the user:
// "Global\" and "Local\" prefixes are accepted and dropped (there is one
// namespace per user).  An event and a mutex cannot share a name
// (ERROR_INVALID_HANDLE).  Across processes each named object is a small
// state file in <runtime dir>/objects guarded by open-file-description
// locks (fcntl F_OFD_SETLK): a named mutex is owned by the process that
// holds the lock, the kernel drops the lock when that process dies, and the
// state byte left at "owned" tells the next owner that it was abandoned.
// Waits on a named object re-check it every few milliseconds, since
// another process changes it without telling this one.
// Deliberate difference: security attributes and descriptors are ignored;
// the runtime directory (mode 0700) keeps other users out.
extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                               BOOL bInitialState, LPCWSTR lpName);
extern "C" HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
extern "C" BOOL SetEvent(HANDLE hEvent);
extern "C" BOOL ResetEvent(HANDLE hEvent);

extern "C" HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                               LPCWSTR lpName);
extern "C" HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
extern "C" BOOL ReleaseMutex(HANDLE hMutex);

// Semaphores are process-local: a name fails with ERROR_NOT_SUPPORTED.
extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                   LONG lMaximumCount, LPCWSTR lpName);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
extern "C" BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x1F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x1F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u

// ---- critical sections -----------------------------------------------------
// Re-entrant: the owning thread may enter again and must leave as often.
// Not waitable, not shared between processes.  The spin count is kept but
// not used (the lock spins on its own).
struct CRITICAL_SECTION {
  alignas(8) unsigned char Opaque[40];  // the lock itself
  LONG RecursionCount;                  // entries of the owner; 0 when free
  DWORD OwningThread;                   // thread id of the owner; 0 when free
  DWORD SpinCount;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
typedef CRITICAL_SECTION* PCRITICAL_SECTION;
extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                      DWORD dwSpinCount);
extern "C" void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- interlocked operations (full barriers) --------------------------------
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedIncrement64(LONGLONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* p, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---- threads and processes: identity ---------------------------------------
// Thread ids are the kernel's thread ids (gettid): 32-bit, stable for the
// thread's life, unique among live threads of the machine.  Process ids
// are the kernel's.
extern "C" DWORD GetCurrentThreadId();
extern "C" DWORD GetCurrentProcessId();
// Pseudo handles: (HANDLE)-1 and (HANDLE)-2, as on Windows.  They are not
// in the handle table; CloseHandle and waits refuse them.
extern "C" HANDLE GetCurrentProcess();
extern "C" HANDLE GetCurrentThread();

// ---- threads ---------------------------------------------------------------
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// A thread handle is signalled when the thread has ended.  dwStackSize 0
// gives the default stack; smaller sizes are raised to the system minimum.
// CREATE_SUSPENDED holds the thread before its first instruction until
// ResumeThread.  Threads are detached: nothing needs to join them.
extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                               DWORD dwCreationFlags, LPDWORD lpThreadId);
// Releases a thread created with CREATE_SUSPENDED; answers the previous
// suspend count (1, then 0).  Running threads cannot be suspended.
extern "C" DWORD ResumeThread(HANDLE hThread);
// STILL_ACTIVE while the thread runs, then its exit code.
extern "C" BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Ends the calling thread (stack unwinding runs destructors).  Only for
// threads started by CreateThread or _beginthread(ex).
extern "C" [[noreturn]] void ExitThread(DWORD dwExitCode);

// ---- time ------------------------------------------------------------------
// Times run on the clock of hvclock.h.  Local time follows TZ (the zone's
// rules from the system's zone database), with daylight saving.
extern "C" void GetSystemTime(LPSYSTEMTIME lpSystemTime);
extern "C" void GetLocalTime(LPSYSTEMTIME lpSystemTime);
extern "C" void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// Milliseconds of the monotonic clock (wraps after 49.7 days; the 64-bit
// form does not).
extern "C" DWORD GetTickCount();
extern "C" ULONGLONG GetTickCount64();
// Fail (ERROR_INVALID_PARAMETER) for a FILETIME at or above 2^63 and for
// SYSTEMTIME fields out of range; wDayOfWeek is ignored on input and
// computed on output.
extern "C" BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// Deliberate difference: the offset applied is the one in force at the
// given time (daylight saving included), not the offset of the present
// moment as Windows uses, so that a winter date converted in summer does
// not come out an hour off.
extern "C" BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
extern "C" BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
// -1, 0 or 1.
extern "C" LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes: UTC = local standard time + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;  // when standard time begins, in local daylight time
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;  // when daylight time begins, in local standard time
  LONG DaylightBias;
};
typedef TIME_ZONE_INFORMATION* PTIME_ZONE_INFORMATION;
typedef TIME_ZONE_INFORMATION* LPTIME_ZONE_INFORMATION;
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// The zone in TZ with the rules in force this year.  Transition dates use
// the Windows recurring form: wYear 0, wMonth, wDayOfWeek, wDay = the
// occurrence of that weekday in the month (1-4, 5 = the last).  Without
// daylight saving both dates are zero and the answer is
// TIME_ZONE_ID_UNKNOWN.  Deliberate difference: the names are the zone's
// abbreviations ("CET", "CEST"), not Windows' long names.
extern "C" DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
// With a null zone: the zone in TZ with the rules of the year concerned
// (past and future rule changes included).  With a zone: its recurring or
// absolute rules.  Local to UTC: a time in the skipped hour counts as
// daylight time, a time in the repeated hour as daylight time.
extern "C" BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpUniversalTime,
                                                LPSYSTEMTIME lpLocalTime);
extern "C" BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZoneInformation,
                                                const SYSTEMTIME* lpLocalTime,
                                                LPSYSTEMTIME lpUniversalTime);
