// glyphwest's program frame: the command line, registration, the class
// objects, the end of the program when it has been quiet for 50 ms with
// no objects (CAtlExeModuleT's shutdown monitor) and the check for a
// recognition that hangs.
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>

#include "atlexe.h"
#include "cks_process.h"
#include "command_line.h"
#include "glyphwest.h"
#include "host_state.h"
#include "hvrpc.h"
#include "windows.h"
#include "trace.h"

namespace glyphwest {
namespace {

class CExeModule : public CAtlExeModuleT<CExeModule> {
 public:
  DECLARE_LIBID(LIBID_glyphwestLib)
};

// The proxies of the page objects the callers hand in marshal from the
// interfaces' descriptions: link them in.
[[gnu::used]] const void* const kDescriptions[] = {&hv::idl::lib::KSINTERFACESLib, &hv::idl::lib::KSINTERFACES80Lib,
                                                   &hv::idl::lib::glyphwestLib};

}  // namespace

}  // namespace glyphwest

namespace {
glyphwest::CExeModule _AtlModule;
}  // namespace

namespace {

constexpr char kUsage[] =
    "usage: glyphwest [/RegServer | /UnregServer | -Embedding]\n"
    "The western OCR host: COM starts it as a local server (-Embedding); /RegServer and\n"
    "/UnregServer add it to the registry and take it out again.\n";

// A switch the host knows: "-", "--" or "/" and a switch word, in any case.
bool KnownSwitch(std::string word) {
  if (word.empty() || (word[0] != '-' && word[0] != '/')) return false;
  word.erase(0, word.rfind("--", 0) == 0 ? 2 : 1);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "embedding" || word == "automation" || word == "regserver" || word == "unregserver";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h" || word == "-?" || word == "/?") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Anything else is refused before the host serves (it would wait for
    // callers that never come).
    if (!KnownSwitch(word)) {
      std::fprintf(stderr, "glyphwest: unknown argument \"%s\"\n", word.c_str());
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    for (const char* p = argv[i]; *p; ++p) line += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  }
  _AtlModule.AddReplacement(L"APPID", L"{a89f3c90-3649-4e17-8f98-2130e8aa24e6}");
  _AtlModule.AddReplacement(L"OLEMISC", L"132497");
  switch (glyphwest::ScanCommandLine(line)) {
    case glyphwest::Switch::kRegister:
      _AtlModule.UpdateRegistryFromResource(IDR_GLYPHWEST, TRUE);
      _AtlModule.RegisterServer(TRUE);
      return 0;
    case glyphwest::Switch::kUnregister:
      _AtlModule.UpdateRegistryFromResource(IDR_GLYPHWEST, FALSE);
      _AtlModule.UnregisterServer(TRUE);
      return 0;
    case glyphwest::Switch::kServe:
      break;
  }
  // Quiet for 50 ms without objects: the program ends (after a pause for
  // calls still on their way).
  _AtlModule.m_dwTimeOut = 50;
  _AtlModule.m_dwPause = 1000;
  // A recognition that runs past 15 whole minutes ends the host at the next
  // ten-minute check (the client starts a new one).
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread watchdog([stop] {
    while (WaitForSingleObject(stop, glyphwest::kRecognitionCheckMs) == WAIT_TIMEOUT) {
      if (glyphwest::RecognitionOverdue(glyphwest::RecognitionStartClock(), GetTickCount())) {
        hv::rpc::QuitApartment(0);
        return;
      }
    }
  });
  _AtlModule.Run();
  SetEvent(stop);
  watchdog.join();
  CloseHandle(stop);
  return 0;
}
