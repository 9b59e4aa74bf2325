/*
 * Sets the process up before main and then turns the command line into one action: register,
 * unregister or serve. The constructor cannot return an error, so it leaves failed_ for Main to
 * read first.
 */
#include "host_module.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "crash_record.h"
#include "hvguid.h"

CGlypheastModule::CGlypheastModule() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE means that COM already runs on this thread in another mode, which is
  // accepted.
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) failed_ = true;
  glypheast::InstallCrashHandler();
  AddReplacement(L"APPID", hv::FormatGuid(glypheast::kAppId));
  m_dwTimeOut = 5000;
  m_dwPause = 1000;
  m_bDelayShutdown = true;
}

namespace {

constexpr char kUsage[] =
    "usage: glypheast [/RegServer | /UnregServer | -Embedding]\n"
    "The Asian OCR host: COM starts it as a local server (-Embedding); /RegServer and\n"
    "/UnregServer add it to the registry and take it out again.\n";

}  // namespace

int CGlypheastModule::Main(int argc, char** argv) {
  if (failed_) return -1;
  // Each word is "-", "--" or "/" and a switch word (any case), or --help;
  // a word the host does not know is refused before anything is done (it
  // would otherwise serve, waiting for callers that never come).
  std::vector<std::string> switches;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--help" || word == "-h" || word == "-?" || word == "/?") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool lead = word.size() >= 2 && (word[0] == '-' || word[0] == '/');
    // Two dashes are cut as one lead, so "--RegServer" and "/RegServer" both become "regserver". A
    // bare "--" leaves an empty name and is refused.
    std::string name = lead ? word.substr(word.rfind("--", 0) == 0 ? 2 : 1) : word;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lead || (name != "unregserver" && name != "regserver" && name != "embedding" && name != "automation")) {
      std::fprintf(stderr, "glypheast: unknown argument \"%s\"\n", word.c_str());
      std::fputs(kUsage, stderr);
      return 2;
    }
    switches.push_back(name);
  }
  // The first registration switch decides and returns, so later ones have no effect. "embedding"
  // and "automation" match neither branch and fall through to Run.
  for (const std::string& word : switches) {
    if (word == "unregserver") {
      HRESULT hr = UnregisterServer(FALSE);
      // Removal runs in the reverse order of registration, and the second step is skipped if the
      // first fails.
      if (SUCCEEDED(hr)) hr = UpdateRegistryFromResource(glypheast::kScriptAppId, FALSE);
      return FAILED(hr) ? 1 : 0;
    }
    if (word == "regserver") {
      HRESULT hr = UpdateRegistryFromResource(glypheast::kScriptAppId, TRUE);
      if (SUCCEEDED(hr)) hr = RegisterServer(FALSE);
      return FAILED(hr) ? 1 : 0;
    }
  }
  return Run();
}
