// Writes seed inputs for the package reader's fuzz target: the sample
// package of every version, built by the package writer, so the fuzzer
// starts from inputs that reach every section and record kind.
// Usage: make_seeds <target> <dir>.
#include <cstdio>
#include <fstream>
#include <string>

#include "package_test_support.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds [fuzz_]briefcase_reader <dir>\n");
    return 2;
  }
  std::string target = argv[1], dir = argv[2];
  if (target.rfind("fuzz_", 0) == 0) target.erase(0, 5);
  if (target != "briefcase_reader") return 2;
  for (uint16_t v = 1; v <= 8; ++v)
    std::ofstream(dir + "/package-v" + std::to_string(v), std::ios::binary)
        << repoclient::test::BuildSamplePackage(v);
  return 0;
}
