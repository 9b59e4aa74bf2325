// The C run time's thread functions (_beginthread, _beginthreadex and their
// ends) over the kernel layer's threads.
//
// _beginthreadex gives a thread handle the caller closes with CloseHandle;
// _beginthread's handle is closed by the thread itself when it ends, so the
// caller must not use it after that (as on Windows).  Stack sizes as for
// CreateThread (winbase.h).  Failure: _beginthreadex answers 0,
// _beginthread answers -1, and errno is set.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>

// initflag: 0 or CREATE_SUSPENDED.  *thrdaddr receives the thread id.
extern "C" uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start_address)(void*),
                                    void* arglist, unsigned initflag, unsigned* thrdaddr);
extern "C" uintptr_t _beginthread(void (*start_address)(void*), unsigned stack_size, void* arglist);
// End the calling thread (only threads started by _beginthread(ex) or
// CreateThread); destructors on its stack run.
extern "C" [[noreturn]] void _endthreadex(unsigned retval);
extern "C" [[noreturn]] void _endthread();
