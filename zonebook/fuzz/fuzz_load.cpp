// libFuzzer target: the four objects' stream forms loaded from arbitrary
// bytes, in a private registry with the library registered.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_inputs.h"
#include "winbase.h"

namespace {
char registry_dir[] = "/tmp/zonebook-fuzz-XXXXXX";
void RemoveRegistry() {
  std::error_code ec;
  std::filesystem::remove_all(registry_dir, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char* dir = mkdtemp(registry_dir);
  if (!dir) std::abort();
  std::atexit(RemoveRegistry);
  setenv("HV_REGISTRY_ROOT", dir, 1);
  std::string path = ZONEBOOK_MODULE;
  HMODULE module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  auto reg = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
  if (!reg || FAILED(reg())) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zonebook_fuzz::LoadInput(data, size);
  return 0;
}
