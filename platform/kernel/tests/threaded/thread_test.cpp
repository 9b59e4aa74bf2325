// Threads and the thread message queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hvclock.h"
#include "kernel_test_support.h"
#include "process.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// Ends the thread with its own argument as the exit code, cut to 32 bits: a pointer made from 3
// gives 3.
DWORD ReturnParameter(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST(Threads, HandleIsSignalledAtTheEndAndCarriesTheExitCode) {
  // The count taken here is compared at the end, so every handle opened in between must be closed
  // by then.
  size_t before = hv::HandleCount();
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Args {
    HANDLE gate;
    // Written by the thread and read by the test only after the wait on the thread's handle, so
    // the two never touch it at once.
    DWORD seenId;
  } args{gate, 0};
  DWORD id = 0;
  Handle t(CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        a->seenId = GetCurrentThreadId();
        // The gate keeps the thread alive while the test checks for STILL_ACTIVE and the timeout.
        WaitForSingleObject(a->gate, INFINITE);
        return 42;
      },
      &args, 0, &id));
  ASSERT_NE(t.h, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(args.seenId, id);
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(gate);
  CloseHandle(t.h);
  // The handle was closed by hand for the count below, so the wrapper must not keep the dead
  // value.
  t.h = nullptr;
  EXPECT_EQ(hv::HandleCount(), before);
}

TEST(Threads, SuspendedCreationExitThreadAndBeginThread) {
  std::atomic<bool> ran{false};
  struct Ctx {
    std::atomic<bool>* ran;
  } ctx{&ran};
  Handle t(CreateThread(
      nullptr, 65536,
      [](LPVOID p) -> DWORD {
        static_cast<Ctx*>(p)->ran->store(true);
        // Ends the thread from inside, so the function needs no return and 7 becomes the exit
        // code.
        ExitThread(7);
      },
      &ctx, CREATE_SUSPENDED, nullptr));
  // The 20 ms give a thread that was not really suspended time to run and be noticed.
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  // ResumeThread returns the suspend count from before the call; 1 means that the thread now runs.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);

  unsigned id = 0;
  Handle ex(reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 65536, [](void*) -> unsigned { _endthreadex(9); }, nullptr, 0, &id)));
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(ex, 10000), WAIT_OBJECT_0);
  GetExitCodeThread(ex, &code);
  EXPECT_EQ(code, 9u);

  // _beginthread's handle belongs to the thread and goes with it.
  size_t before = hv::HandleCount();
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uintptr_t h = _beginthread([](void* e) { SetEvent(static_cast<HANDLE>(e)); }, 65536, done);
  // _beginthread reports failure as -1, not as zero.
  EXPECT_NE(h, uintptr_t(-1));
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  // The event is set before the thread has ended, so its handle may linger for a moment; this
  // polls about a second at least before giving up.
  for (int i = 0; i < 1000 && hv::HandleCount() > before + 1; ++i) Sleep(1);
  EXPECT_EQ(hv::HandleCount(), before + 1);
  CloseHandle(done);
  Handle ok(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(3), 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(ok, 10000), WAIT_OBJECT_0);
}

TEST(MessageQueue, PostPeekGetAndQuit) {
  // Serves as the thread's id and as the sign that it runs, since zero is no valid thread id.
  std::atomic<DWORD> tid{0};
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<UINT> received;
  int getResultAtQuit = -1;
  WPARAM quitCode = 0;
  std::thread loop([&] {
    MSG msg;
    // No queue yet: posting to this thread fails until it looks at its queue.
    tid = GetCurrentThreadId();
    WaitForSingleObject(go, INFINITE);
    // The first peek creates the queue, so ready is set only after it and the posts that follow
    // can succeed.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    SetEvent(ready);
    // With no handles in the list, the message result is WAIT_OBJECT_0 + 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
    // The message is only looked at, so the loop below still receives it first.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER + 1);
    // All four messages must be queued before the loop runs, so that WM_USER + 2 is already
    // waiting when WM_APP asks to quit.
    WaitForSingleObject(posted, INFINITE);
    BOOL r;
    // GetMessageW returns a positive value for a message, 0 for WM_QUIT and -1 on error. The loop
    // ends on both of the last two, and getResultAtQuit tells them apart.
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      TranslateMessage(&msg);
      EXPECT_EQ(DispatchMessageW(&msg), 0);
      received.push_back(msg.message);
      if (msg.message == WM_APP) PostQuitMessage(5);
    }
    getResultAtQuit = r;
    quitCode = msg.wParam;
  });
  while (tid.load() == 0) Sleep(1);
  // The thread is held at the go event and has not looked at its queue, so this failure does not
  // depend on timing.
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(go);
  WaitForSingleObject(ready, INFINITE);
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 1, 2));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_TIMER, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_APP, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 2, 0, 0));
  SetEvent(posted);
  // The join also makes the plain variables filled by the thread ready to read here.
  loop.join();
  // WM_QUIT comes once the messages posted before it are out.
  EXPECT_EQ(received, (std::vector<UINT>{WM_USER + 1, WM_TIMER, WM_APP, WM_USER + 2}));
  EXPECT_EQ(getResultAtQuit, 0);
  EXPECT_EQ(quitCode, 5u);
  // The queue went with its thread.
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  CloseHandle(ready);
  CloseHandle(go);
  CloseHandle(posted);
}

TEST(MessageQueue, PeekFiltersByRangeAndMsgWaitSeesHandlesFirst) {
  MSG msg;
  // Creates this thread's queue; without it the two posts could fail.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, 0, 0);
  // The filter reaches past WM_USER + 5, which was posted first, and leaves it in the queue.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE h = e;
  // The event and a message are both ready, and the handle's index wins. Messages answer with the
  // index after the last handle, here 1.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
  // The queue is empty again, so nothing is left over for a later test on this thread.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST(MessageQueue, QuitUnderTheInjectedClock) {
  hv::SetManualClock(5000, 0);
  // With no other message waiting, GetMessageW returns the quit at once and never waits on the
  // frozen clock.
  PostQuitMessage(3);
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_EQ(msg.time, 5000u);
  // There is no fixture to restore the clock, so the checks above are EXPECTs and this line runs
  // even when one fails.
  hv::UseRealClock();
}

}  // namespace
