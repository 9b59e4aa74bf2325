// Stands in for the local engine in tests: connects to the pipe named by
// its first argument and writes one 576-byte record for each further
// argument "key=value", then stays connected until the other end closes.
#include "hvutf16.h"
#include "winbase.h"

#include <cstring>
#include <string>
#include <vector>


int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) {
    std::string a(argv[i]);
    args.emplace_back(a.begin(), a.end());
  }
  if (args.size() < 2) return 2;
  std::wstring path = L"\\\\.\\pipe\\" + args[1];
  HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  for (size_t i = 2; i < args.size(); ++i) {
    size_t eq = args[i].find(L'=');
    std::string key = hv::ToUtf16Le(args[i].substr(0, eq));
    std::string value = eq == std::wstring::npos ? std::string() : hv::ToUtf16Le(args[i].substr(eq + 1));
    unsigned char record[576] = {};
    std::memcpy(record, key.data(), std::min<size_t>(key.size(), 64));
    std::memcpy(record + 64, value.data(), std::min<size_t>(value.size(), 512));
    DWORD written = 0;
    if (!WriteFile(pipe, record, sizeof record, &written, nullptr) || written != sizeof record) return 4;
  }
  char byte;
  DWORD got = 0;
  while (ReadFile(pipe, &byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(pipe);
  return 0;
}
