// Threads: CreateThread and the C run time's _beginthread(ex) over pthreads.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "dispatcher.h"
#include "process.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// The waitable state of one thread. done_ and exitCode_ are guarded by the dispatcher mutex, while
// id_ and suspended_ belong to the start-up hand-shake under startLock_.
class ThreadObject : public Waitable {
 public:
  // Takes nothing away, so a finished thread satisfies any number of waits. WaitOnObjects calls
  // this with the dispatcher mutex held, which is why done_ is read without locking here.
  bool TryAcquire(DWORD, bool*) override { return done_; }

  // Sets the result and wakes the waiters under one hold of the dispatcher mutex, so a waiter
  // cannot check done_ too early and then miss the wake.
  void Finish(DWORD code) {
    DispatcherLock lock;
    exitCode_ = code;
    done_ = true;
    WakeWaiters();
  }
  DWORD ExitCode() {
    DispatcherLock lock;
    return done_ ? exitCode_ : STILL_ACTIVE;
  }

  // Start-up hand-shake: the new thread publishes its id, the creator may
  // hold it until ResumeThread.
  void PublishId(DWORD id) {
    std::lock_guard<std::mutex> g(startLock_);
    id_ = id;
    startCv_.notify_all();
  }
  // Blocks until PublishId has run; an id of 0 stands for not yet published. The predicate also
  // covers an id published before this call.
  DWORD AwaitId() {
    std::unique_lock<std::mutex> g(startLock_);
    startCv_.wait(g, [&] { return id_ != 0; });
    return id_;
  }
  void HoldWhileSuspended() {
    std::unique_lock<std::mutex> g(startLock_);
    startCv_.wait(g, [&] { return !suspended_; });
  }
  // Needs no lock because StartThread calls it before the object has a handle or a thread.
  void SetSuspended() { suspended_ = true; }
  // Returns the suspend count before the call, which is 1 for a thread held at start-up and 0
  // otherwise. A second call therefore returns 0 and changes nothing.
  DWORD Resume() {
    std::lock_guard<std::mutex> g(startLock_);
    if (!suspended_) return 0;
    suspended_ = false;
    startCv_.notify_all();
    return 1;
  }

 private:
  bool done_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  std::mutex startLock_;
  std::condition_variable startCv_;
  DWORD id_ = 0;
  bool suspended_ = false;
};

// Heap block that carries the start parameters to the new thread. Trampoline frees it, or
// StartThread does when no thread could be created. Exactly one of routine and plainRoutine is
// set.
struct StartBlock {
  std::shared_ptr<ThreadObject> self;
  LPTHREAD_START_ROUTINE routine;
  void (*plainRoutine)(void*);  // _beginthread's kind
  void* argument;
  HANDLE closeWhenDone;  // _beginthread: its handle goes with the thread
};

// Set by ExitThread before it unwinds, read by the trampoline's guard.
thread_local DWORD t_exitCode = 0;

// First code of each new thread. The id is published before the thread holds itself, since the
// creator waits for the id even when the thread starts suspended. The local self keeps the object
// alive when all its handles have been closed.
void* Trampoline(void* p) {
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(p));
  std::shared_ptr<ThreadObject> self = start->self;
  self->PublishId(GetCurrentThreadId());
  self->HoldWhileSuspended();
  // Runs on return and on ExitThread's unwinding alike.
  struct Finisher {
    // The finisher is declared after self and so destroyed before it, which keeps this plain
    // pointer valid.
    ThreadObject* self;
    HANDLE closeWhenDone;
    ~Finisher() {
      // The exit code is published before the handle is closed, so waiters are woken while the
      // object still exists.
      self->Finish(t_exitCode);
      if (closeWhenDone) CloseHandle(closeWhenDone);
    }
  } finisher{self.get(), start->closeWhenDone};
  if (start->routine)
    t_exitCode = start->routine(start->argument);
  else
    start->plainRoutine(start->argument);
  return nullptr;
}

// Common path of CreateThread, _beginthreadex and _beginthread. On failure it returns null, leaves
// *threadId at 0 and has released the handle and the start block.
HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, void (*plain)(void*), void* arg,
                   bool suspended, bool closeWhenDone, DWORD* threadId) {
  if (threadId) *threadId = 0;
  auto self = std::make_shared<ThreadObject>();
  if (suspended) self->SetSuspended();
  // The handle must exist before the thread does, because the start block may have to carry it for
  // closing at the end.
  HANDLE h = InsertHandle(self);
  if (!h) return nullptr;
  auto* start = new StartBlock{self, routine, plain, arg, closeWhenDone ? h : nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the pthread; its end and exit code are seen through the ThreadObject instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    // Windows reserves at least the program's default stack (1 MiB) and
    // treats a smaller size as the part committed first; keep that floor.
    constexpr SIZE_T kFloor = 1u << 20;
    // A request for 64 KiB gives 1 MiB and one for 4 MiB stays 4 MiB. A size of 0 keeps the
    // pthread default.
    pthread_attr_setstacksize(&attr, std::max(stackSize, kFloor));
  }
  pthread_t thread;
  // On success the start block belongs to Trampoline, which may already have freed it, so it must
  // not be touched afterwards.
  int rc = pthread_create(&thread, &attr, Trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    CloseHandle(h);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(rc));
    return nullptr;
  }
  DWORD id = self->AwaitId();
  if (threadId) *threadId = id;
  return h;
}

}  // namespace
}  // namespace hv::detail

namespace {
// The calling thread's id, read from the kernel once.  A forked child's
// only thread has a new id, so the child forgets the one it inherited.
thread_local DWORD t_threadId = 0;
void ForgetThreadIdInChild() { t_threadId = 0; }
// The initializer runs at program start and registers the handler for the child side of fork only.
const int g_atfork = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}  // namespace

extern "C" DWORD GetCurrentThreadId() {
  // 0 marks an id that has not been read yet; Linux gives no thread the id 0.
  if (t_threadId == 0) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
  return t_threadId;
}

extern "C" DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
extern "C" HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
extern "C" HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                               DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) return hv::detail::FailHandle(ERROR_INVALID_PARAMETER);
  return hv::detail::StartThread(dwStackSize, lpStartAddress, nullptr, lpParameter,
                                 (dwCreationFlags & CREATE_SUSPENDED) != 0, false, lpThreadId);
}

extern "C" DWORD ResumeThread(HANDLE hThread) {
  auto t = hv::LookupHandle<hv::detail::ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    // Failure is -1 because 0 is a valid answer for a thread that was not suspended.
    return static_cast<DWORD>(-1);
  }
  return t->Resume();
}

extern "C" BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = hv::LookupHandle<hv::detail::ThreadObject>(hThread);
  if (!t || !lpExitCode) return hv::detail::Fail(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  *lpExitCode = t->ExitCode();
  return TRUE;
}

extern "C" void ExitThread(DWORD dwExitCode) {
  hv::detail::t_exitCode = dwExitCode;
  // pthread_exit unwinds the stack, so the destructor of Trampoline's finisher runs and publishes
  // the code stored above. The code must be stored first.
  pthread_exit(nullptr);
}

extern "C" uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start_address)(void*),
                                    void* arglist, unsigned initflag, unsigned* thrdaddr) {
  if (thrdaddr) *thrdaddr = 0;
  if (!start_address) {
    errno = EINVAL;
    return 0;
  }
  DWORD id = 0;
  // The routine's unsigned result is the thread's exit code.
  HANDLE h = hv::detail::StartThread(stack_size, reinterpret_cast<LPTHREAD_START_ROUTINE>(start_address),
                                     nullptr, arglist, (initflag & CREATE_SUSPENDED) != 0, false, &id);
  if (thrdaddr) *thrdaddr = id;
  return reinterpret_cast<uintptr_t>(h);
}

// Unlike _beginthreadex, failure is reported as -1 and not as 0.
extern "C" uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist) {
  if (!start_address) {
    errno = EINVAL;
    return static_cast<uintptr_t>(-1);
  }
  // The thread closes this handle itself when the routine ends, so for a short routine it may
  // already be closed when the caller receives it.
  HANDLE h = hv::detail::StartThread(stack_size, nullptr, start_address, arglist, false, true, nullptr);
  return h ? reinterpret_cast<uintptr_t>(h) : static_cast<uintptr_t>(-1);
}

extern "C" void _endthreadex(unsigned retval) { ExitThread(retval); }
extern "C" void _endthread() { ExitThread(0); }
