// The system's main job, run by scripts/run.sh: drives what the runtime
// offers end to end and prints what it did.  It grows as the deliverables
// arrive.
#include <cstdio>

#include "hvguid.h"
#include "unknwn.h"

int main() {
  std::printf("Halvorn client runtime example\n");
  std::printf("IUnknown is %s\n", hv::FormatGuidA(hv_uuidof<IUnknown>()).c_str());
  return 0;
}
