// A module for the loader tests: DllMain that logs to the file named by
// HV_TEST_MODULE_LOG, an ordinal table, and a dependency on the kernel
// library (whose exports GetProcAddress must not find through this module).
#include <cstdio>
#include <cstdlib>

#include "windows.h"

namespace {
void Log(const char* what) {
  if (const char* path = getenv("HV_TEST_MODULE_LOG")) {
    if (FILE* f = fopen(path, "a")) {
      fprintf(f, "%s %s\n", HV_TEST_MODULE_NAME, what);
      fclose(f);
    }
  }
}
}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    SetLastError(ERROR_SUCCESS);  // uses the kernel library, so it is a real dependency
    Log("attach");
    return HV_TEST_MODULE_ATTACH_RESULT;
  }
  if (reason == DLL_PROCESS_DETACH) Log("detach");
  return TRUE;
}

extern "C" int ModuleFive() { return 5; }
extern "C" int ModuleSixtyThree() { return 63; }

HV_ORDINAL_EXPORTS(HV_ORDINAL(5, ModuleFive), HV_ORDINAL(63, ModuleSixtyThree));
