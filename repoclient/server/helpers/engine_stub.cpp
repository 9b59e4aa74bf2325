// Stands in for the local engine program in tests: started as
// "<program> -pipename <pipe> -dbpath <folder>", it appends its command
// line to <folder>/starts.log, connects to the pipe, writes the record
// "note"="hello" first when <folder>/note exists, then "port" with the text
// of <folder>/port.txt, and stays connected until the other end closes.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "hvutf16.h"
#include "winbase.h"

namespace {
bool WriteRecord(HANDLE pipe, const std::wstring& key, const std::wstring& value) {
  std::string k = hv::ToUtf16Le(key), v = hv::ToUtf16Le(value);
  unsigned char record[576] = {};
  std::memcpy(record, k.data(), std::min<size_t>(k.size(), 64));
  std::memcpy(record + 64, v.data(), std::min<size_t>(v.size(), 512));
  DWORD written = 0;
  return WriteFile(pipe, record, sizeof record, &written, nullptr) && written == sizeof record;
}
}  // namespace

int main(int argc, char** argv) {
  std::string pipeName, folder;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-pipename") == 0) pipeName = argv[i + 1];
    if (std::strcmp(argv[i], "-dbpath") == 0) folder = argv[i + 1];
  }
  if (pipeName.empty() || folder.empty()) return 2;
  {
    std::ofstream log(folder + "/starts.log", std::ios::app);
    for (int i = 0; i < argc; ++i) log << (i ? " " : "") << argv[i];
    log << "\n";
  }
  std::ifstream portFile(folder + "/port.txt");
  std::string port;
  std::getline(portFile, port);
  std::wstring path = L"\\\\.\\pipe\\" + std::wstring(pipeName.begin(), pipeName.end());
  HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 3;
  if (std::ifstream(folder + "/note").good() && !WriteRecord(pipe, L"note", L"hello")) return 4;
  if (!WriteRecord(pipe, L"port", std::wstring(port.begin(), port.end()))) return 4;
  char byte;
  DWORD got = 0;
  while (ReadFile(pipe, &byte, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(pipe);
  return 0;
}
