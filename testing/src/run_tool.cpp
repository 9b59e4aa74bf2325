/*
 * Runs shell commands for tests, to learn whether a tool exists or to collect its output and exit
 * code.
 */
#include "hvtesting/run_tool.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace hv::test {

bool HaveTool(const std::string& name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int RunTool(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out) out->append(buf, n);
  }
  int status = pclose(p);
  // Death by a signal gives -1, like a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace hv::test
