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

#include <string>
#include <vector>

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

// ---- paths -------------------------------------------------------------------
namespace hv {
// The native path for a Windows-style path by the mapping at the top of
// this header.  False (with *error set) for an empty or refused path or a
// pipe name.
bool NativePath(LPCWSTR path, std::string* out, DWORD* error);
}  // namespace hv

// ---- files -------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define DELETE 0x00010000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

struct OVERLAPPED {
  ULONG_PTR Internal;      // status: STATUS_PENDING while the operation runs, else its Win32 error
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;  // set when the operation completes (may be null)
};
typedef OVERLAPPED* LPOVERLAPPED;

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the status-change time: Linux keeps no creation time
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
typedef WIN32_FILE_ATTRIBUTE_DATA* LPWIN32_FILE_ATTRIBUTE_DATA;
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];  // always empty
};
typedef WIN32_FIND_DATAW* PWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

// Opens or creates a file (or, for "\\.\pipe\<name>", connects to a named
// pipe, see CreateNamedPipeW).  Dispositions as on Windows; CREATE_ALWAYS
// and OPEN_ALWAYS set ERROR_ALREADY_EXISTS when the file existed.  New
// files get mode 0666 less the umask (0444 with FILE_ATTRIBUTE_READONLY).
// FILE_FLAG_DELETE_ON_CLOSE deletes the file when this handle is closed.
// A directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
// Share modes: enforced among the handles of this process as Windows does
// (a second open whose access the first did not share, or whose share mode
// excludes the first one's access, fails with ERROR_SHARING_VIOLATION;
// DeleteFileW of a file open without FILE_SHARE_DELETE likewise).  Other
// processes are not held off (Linux has no mandatory share locks).
// Failure: INVALID_HANDLE_VALUE.
extern "C" HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On files an OVERLAPPED gives the position (Offset/OffsetHigh) and the
// operation completes at once (the event is set, Internal/InternalHigh
// filled).  On pipes see CreateNamedPipeW.  A synchronous read at the end
// of a file answers TRUE with 0 bytes; an overlapped one ERROR_HANDLE_EOF.
extern "C" BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                         LPOVERLAPPED lpOverlapped);
extern "C" BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                          LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// The outcome of an overlapped operation: bWait waits for its end (on
// its event when it has one).  FALSE with ERROR_IO_INCOMPLETE while it runs
// and bWait is FALSE; FALSE with the operation's error when it failed.
extern "C" BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                    BOOL bWait);
extern "C" DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
extern "C" BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                 DWORD dwMoveMethod);
extern "C" BOOL SetEndOfFile(HANDLE hFile);
extern "C" DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
extern "C" BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
extern "C" DWORD GetFileType(HANDLE hFile);
extern "C" BOOL FlushFileBuffers(HANDLE hFile);
// Handles on the process's standard streams; closing one does not close
// the stream.
extern "C" HANDLE GetStdHandle(DWORD nStdHandle);

extern "C" BOOL DeleteFileW(LPCWSTR lpFileName);
// MoveFileW moves files across file systems (by copying); MoveFileExW does
// so only with MOVEFILE_COPY_ALLOWED.  An existing target fails with
// ERROR_ALREADY_EXISTS unless MOVEFILE_REPLACE_EXISTING, which replaces it
// atomically (rename).
extern "C" BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
extern "C" BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// Copies content and permission bits.  bFailIfExists: ERROR_FILE_EXISTS
// for an existing target.
extern "C" BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
extern "C" BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
extern "C" BOOL RemoveDirectoryW(LPCWSTR lpPathName);
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_READONLY (no write permission
// for the owner), otherwise FILE_ATTRIBUTE_NORMAL.
extern "C" DWORD GetFileAttributesW(LPCWSTR lpFileName);
extern "C" BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                     LPVOID lpFileInformation);
// The pattern's last part may hold "*" and "?", matched without regard to
// case ("*.*" matches every name).  "." and ".." are listed, as on Windows.
// The directory is read at FindFirstFileW.
extern "C" HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
extern "C" BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
extern "C" BOOL FindClose(HANDLE hFindFile);

// Buffer rules of the path functions (as on Windows): when the result and
// its NUL fit, they are copied and the length without the NUL is answered;
// otherwise the size needed with the NUL is answered and nothing written.

// TMPDIR, or /tmp, with a trailing "/".
extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// lpTempFileName (MAX_PATH characters) receives <path>/<first three
// characters of the prefix><uUnique in hexadecimal>.tmp.  uUnique 0: a free
// number is chosen and the file is created exclusively with mode 0600
// (the number is answered); otherwise only the name is made.  0 on failure.
extern "C" UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);
// The absolute native path (relative names against the current
// directory; "." and ".." resolved by text).  *lpFilePart (optional)
// points at the last part in lpBuffer.
extern "C" DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
// Linux has no short names: the path itself, once it is found to exist.
extern "C" DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
// The "Windows directory" (where profile files named without a folder
// live): $HV_WINDOWS_DIR, else $XDG_CONFIG_HOME/halvorn, else
// $HOME/.config/halvorn.  The "system directory": the folder "halvorn"
// beside the platform's own libraries (the package's private folder),
// where system libraries loaded by path (LoadLibraryW of
// GetSystemDirectoryW + "\x.dll") are found.
extern "C" UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
extern "C" UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

// ---- profile (INI) files -------------------------------------------------------
// A file named without a folder is in the Windows directory.  Files are
// read as UTF-16LE when they start with its byte-order mark, otherwise as
// UTF-8 (a UTF-8 mark is skipped); writing keeps the file's encoding (UTF-8
// without mark for a new file) and replaces the file atomically.  Section
// and key names are compared without regard to case; blanks around names
// and values are dropped, and one pair of matching quotes around a value.
// Writers in this process are serialised; across processes the last
// writer wins.

// lpAppName null: the section names; lpKeyName null: the key names of the
// section; each ended by a NUL, the list by a second one.  A value or list
// that does not fit is cut (the result is then nSize - 1, or nSize - 2 for
// lists).  Missing file, section or key: the default (null: "").
extern "C" DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                          LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
// The value's leading decimal number (optionally signed); 0 when it has
// none; nDefault when the key is missing.
extern "C" UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// lpKeyName null deletes the section, lpString null the key.
extern "C" BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                           LPCWSTR lpFileName);

// ---- modules -----------------------------------------------------------------
// A module handle (HMODULE) is the handle dlopen returns.
//
// Names: a name with a folder is loaded from there; a bare name is searched
// as the dynamic loader searches (LD_LIBRARY_PATH, the run path, the system
// folders).  A name ending in ".dll" (any case), or without an extension,
// is tried as given and then as "<name>.so" and "lib<name>.so" in the same
// folder ("C:\dir\pagemillFRA.DLL" finds /dir/libpagemillFRA.so).
//
// DllMain: when a module exports extern "C" BOOL DllMain(HINSTANCE, DWORD,
// LPVOID) of its own (a DllMain of a library it depends on does not count),
// it is called with DLL_PROCESS_ATTACH when LoadLibrary(Ex)W first loads
// it, and with DLL_PROCESS_DETACH when the last FreeLibrary unloads it.  A
// FALSE from the attach fails the load (DLL_PROCESS_DETACH follows, the
// module is unloaded, ERROR_DLL_INIT_FAILED).  Thread attach and detach are
// never called.  DllMain runs under the loader lock, which is re-entrant:
// it may load other modules.
//
// Ordinals: GetProcAddress by ordinal (MAKEINTRESOURCEA(n)) looks the
// ordinal up in the module's own table, published with HV_ORDINAL_EXPORTS:
//   HV_ORDINAL_EXPORTS(HV_ORDINAL(5, LoadNamedFile), HV_ORDINAL(63, FreeImage));
// which defines the exported array hv_ordinal_exports, ended by ordinal 0.
// GetProcAddress by name finds the module's own exports only (as on
// Windows; dlsym alone would also search the module's dependencies).
// Deliberate difference: FARPROC is void (*)() rather than INT_PTR (*)(),
// the one function type that GCC lets callers cast to their procedure's
// real type without a cast-function-type warning.
typedef void (*FARPROC)();
struct HV_ORDINAL_EXPORT {
  WORD ordinal;  // 1-65535; 0 ends the table
  const char* name;
  FARPROC proc;
};
#define HV_ORDINAL(ordinal, function) \
  HV_ORDINAL_EXPORT { ordinal, #function, reinterpret_cast<FARPROC>(&function) }
#define HV_ORDINAL_EXPORTS(...)                                                   \
  extern "C" __attribute__((visibility("default"))) const HV_ORDINAL_EXPORT      \
      hv_ordinal_exports[] = {__VA_ARGS__, HV_ORDINAL_EXPORT{0, nullptr, nullptr}}

// The ordinal form of a procedure name (MAKEINTRESOURCEW and the wide
// IS_INTRESOURCE are the resource functions' own, in winresource.h).
inline LPSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }
inline bool IS_INTRESOURCE(LPCSTR p) { return (reinterpret_cast<ULONG_PTR>(p) >> 16) == 0; }

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u
// Both load without calling DllMain (and, here, with lazy binding).
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Null with ERROR_MOD_NOT_FOUND (no such module, or it cannot be loaded)
// or ERROR_DLL_INIT_FAILED.
extern "C" HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
extern "C" HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
extern "C" BOOL FreeLibrary(HMODULE hLibModule);
// Null name: the program itself.  No reference is added.
extern "C" HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: lpModuleName is an address in
// the module (how a library finds its own handle).  Without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the caller owns one
// reference, released with FreeLibrary.
extern "C" BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// Null with ERROR_PROC_NOT_FOUND.
extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Null module: the program's own file (/proc/self/exe).  A result that
// does not fit is cut to nSize - 1 characters and ended, nSize answered
// and ERROR_INSUFFICIENT_BUFFER set.
extern "C" DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Nothing to disable (thread notifications are never sent); TRUE.
extern "C" BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// ---- processes -----------------------------------------------------------------
// CreateProcessW starts a program with posix_spawn, never through a shell.
// The command line is split into argv by the Windows rules (argv[0] up to
// the next quote or blank; then 2n backslashes and a quote give n
// backslashes and start or end a quoted part, 2n+1 backslashes and a quote
// give n backslashes and a quote, two quotes inside a quoted part give one
// quote).  The program is lpApplicationName, else argv[0]; a name without
// a folder is searched in the folder of this program and then in PATH; a
// name ending in ".exe" that does not exist is tried without it.  The
// child gets argv as split, the given environment block (wide with
// CREATE_UNICODE_ENVIRONMENT) or this one's, and the given current folder.
// Deliberate differences: handles are never inherited (bInheritHandles
// and STARTUPINFOW are accepted and ignored); CREATE_SUSPENDED fails with
// ERROR_NOT_SUPPORTED; the "thread" handle in PROCESS_INFORMATION is a
// second handle on the process (signalled when it ends) and dwThreadId is
// the process id; a child ended by a signal has the exit code 128 + the
// signal number, unless TerminateProcess gave it one.
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

#define DEBUG_PROCESS 0x00000001u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001F0FFFu

extern "C" BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                               LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                               BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                               LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the process runs.
extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Kills the process (SIGKILL); its exit code becomes uExitCode.  On
// GetCurrentProcess() the calling process ends at once (_exit), without
// exit handlers, as on Windows.
extern "C" BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// A handle on any process of this user: waitable (a process this one did
// not start is watched through a pidfd, looked at every few ms), and good
// for TerminateProcess and GetModuleBaseNameW.  Another user's process:
// ERROR_ACCESS_DENIED; no such process: ERROR_INVALID_PARAMETER.
extern "C" HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
extern "C" DWORD GetProcessId(HANDLE Process);
// Approximation: there is no input queue to watch, so this answers 0 at
// once for a process handle (WAIT_FAILED for anything else).
extern "C" DWORD WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds);

namespace hv {
// The argv that CreateProcessW gives a program for a Windows command line.
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine);
}  // namespace hv

// ---- named pipes ---------------------------------------------------------------
// A pipe "\\.\pipe\<name>" is a Unix-domain stream socket in
// <runtime dir>/pipes (see hvruntime_dir.h), named by the encoded pipe
// name.  The server's instances of one name share one listening socket;
// each ConnectNamedPipe takes the next connection.  Both ends check that the
// peer runs as the same user (SO_PEERCRED) and drop a connection that
// does not.  Byte mode only.
// Deliberate differences: PIPE_TYPE_MESSAGE and PIPE_READMODE_MESSAGE
// fail with ERROR_NOT_SUPPORTED; a client connects as soon as the name is
// served, also while every instance is busy (it then waits in the socket's
// backlog instead of failing with ERROR_PIPE_BUSY); only one process can
// serve a name (another one's CreateNamedPipeW gets ERROR_ACCESS_DENIED);
// buffer sizes and the default time-out are ignored.
//
// Overlapped operations (handles made with FILE_FLAG_OVERLAPPED and an
// OVERLAPPED given): ConnectNamedPipe, ReadFile and WriteFile that cannot
// finish at once answer FALSE with ERROR_IO_PENDING and finish on the
// layer's I/O thread, which fills the OVERLAPPED and sets its event;
// GetOverlappedResult collects the outcome.  The OVERLAPPED and the buffer
// must stay valid until then, as on Windows.  Closing the handle (or
// DisconnectNamedPipe) ends pending operations with ERROR_OPERATION_ABORTED
// before it returns.  A read finishes with the bytes available (at least
// one); ERROR_BROKEN_PIPE once the peer has closed and everything is read.
// A write to a closed peer fails with ERROR_NO_DATA.
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_UNLIMITED_INSTANCES 255u

// INVALID_HANDLE_VALUE on failure: ERROR_INVALID_NAME (not a pipe name),
// ERROR_PIPE_BUSY (all nMaxInstances exist), ERROR_ACCESS_DENIED.
extern "C" HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                   DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Waits for a client.  FALSE with ERROR_PIPE_CONNECTED when a client was
// already waiting (a good connection; an OVERLAPPED's event is not set
// then), ERROR_IO_PENDING for an overlapped wait.
extern "C" BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Ends the connection; the client's reads then fail with ERROR_BROKEN_PIPE.
extern "C" BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
// Without a buffer: whether the pipe is connected and not broken.  FALSE
// with ERROR_PIPE_LISTENING (no client yet), ERROR_PIPE_NOT_CONNECTED, or
// ERROR_BROKEN_PIPE (the peer closed and nothing is left to read).
extern "C" BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                              LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// The process id of the connected client, so that a server can check that
// the peer is the program it started.
extern "C" BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
