#include "host_module.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "crash_record.h"
#include "hvguid.h"

CGlypheastModule::CGlypheastModule() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) failed_ = true;
  glypheast::InstallCrashHandler();
  AddReplacement(L"APPID", hv::FormatGuid(glypheast::kAppId));
  m_dwTimeOut = 5000;
  m_dwPause = 1000;
  m_bDelayShutdown = true;
}

int CGlypheastModule::Main(int argc, char** argv) {
  if (failed_) return -1;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--help" || word == "-h" || word == "-?" || word == "/?") {
      std::fputs("usage: glypheast [/RegServer | /UnregServer | -Embedding]\n"
                 "The Asian OCR host: COM starts it as a local server (-Embedding); /RegServer and\n"
                 "/UnregServer add it to the registry and take it out again.\n",
                 stdout);
      return 0;
    }
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) continue;
    word.erase(0, 1);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "unregserver") {
      HRESULT hr = UnregisterServer(FALSE);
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
