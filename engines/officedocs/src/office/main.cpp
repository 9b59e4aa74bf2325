// officedocs: the office applications' stand-in, a COM local server whose
// classes answer the ProgIDs Word.Application, PowerPoint.Application,
// Excel.Application (each with its current version, 16, under CurVer) and
// WordPerfect.PerfectScript.  /RegServer registers them only when
// LibreOffice (and, for Word's pages, pdftotext) is installed.
#include <libxml/parser.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "applications.h"
#include "atlexe.h"
#include "hvrpc.h"
#include "officedocs/registry_values.h"
#include "officedocs/run_tool.h"
#include "winbase.h"

namespace officedocs {
namespace {

class CExeModule : public CAtlExeModuleT<CExeModule> {};

struct Registration {
  const wchar_t* progId;
  const wchar_t* version;  // the versioned ProgID, or null
  const CLSID* clsid;
  bool needsPdfText;
};

const Registration kClasses[] = {
    {L"Word.Application", L"Word.Application.16", &CLSID_WordApplication, true},
    {L"PowerPoint.Application", L"PowerPoint.Application.16", &CLSID_PowerPointApplication, false},
    {L"Excel.Application", L"Excel.Application.16", &CLSID_ExcelApplication, false},
    {L"WordPerfect.PerfectScript", nullptr, &CLSID_PerfectScript, false},
};

std::wstring ClsidText(const CLSID& clsid) {
  wchar_t text[64] = {};
  StringFromGUID2(clsid, text, 64);
  return text;
}

bool Register(const std::wstring& program) {
  bool office = !FindProgram("soffice").empty();
  bool pdfText = !FindProgram("pdftotext").empty();
  bool ok = true;
  for (const Registration& r : kClasses) {
    if (!office || (r.needsPdfText && !pdfText)) continue;
    std::wstring clsid = ClsidText(*r.clsid);
    std::wstring key = L"CLSID\\" + clsid;
    ok = ok && WriteString(HKEY_CLASSES_ROOT, key, nullptr, r.progId) &&
         WriteString(HKEY_CLASSES_ROOT, key + L"\\LocalServer32", nullptr, program) &&
         WriteString(HKEY_CLASSES_ROOT, key + L"\\ProgID", nullptr, r.version ? r.version : r.progId) &&
         WriteString(HKEY_CLASSES_ROOT, std::wstring(r.progId) + L"\\CLSID", nullptr, clsid);
    if (r.version)
      ok = ok && WriteString(HKEY_CLASSES_ROOT, std::wstring(r.progId) + L"\\CurVer", nullptr, r.version) &&
           WriteString(HKEY_CLASSES_ROOT, std::wstring(r.version) + L"\\CLSID", nullptr, clsid);
  }
  return ok;
}

void Unregister() {
  for (const Registration& r : kClasses) {
    std::wstring clsid;
    if (!ReadString(HKEY_CLASSES_ROOT, std::wstring(r.progId) + L"\\CLSID", nullptr, &clsid) ||
        clsid != ClsidText(*r.clsid))
      continue;
    RemoveTree(HKEY_CLASSES_ROOT, r.progId);
    if (r.version) RemoveTree(HKEY_CLASSES_ROOT, r.version);
    RemoveTree(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid);
  }
}

}  // namespace
}  // namespace officedocs

using officedocs::CExcelApplication;
using officedocs::CPerfectScript;
using officedocs::CPowerPointApplication;
using officedocs::CWordApplication;
OBJECT_ENTRY_AUTO(officedocs::CLSID_WordApplication, CWordApplication)
OBJECT_ENTRY_AUTO(officedocs::CLSID_PowerPointApplication, CPowerPointApplication)
OBJECT_ENTRY_AUTO(officedocs::CLSID_ExcelApplication, CExcelApplication)
OBJECT_ENTRY_AUTO(officedocs::CLSID_PerfectScript, CPerfectScript)

namespace {
officedocs::CExeModule _AtlModule;
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: officedocs [/RegServer | /UnregServer | -Embedding]\n"
      "The office applications' stand-in: COM starts it as a local server (-Embedding);\n"
      "/RegServer and /UnregServer add its classes to the registry and take them out again.\n";
  // Each word is a switch ("-", "--" or "/" and its name, in any case) or
  // --help; a word it does not know is refused before anything is done (it
  // would otherwise serve, waiting for callers that never come).
  std::vector<std::string> switches;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    const bool lead = word.size() >= 2 && (word[0] == '-' || word[0] == '/');
    std::string name = lead ? word.substr(word.rfind("--", 0) == 0 ? 2 : 1) : word;
    if (!lead || (name != "regserver" && name != "unregserver" && name != "embedding" && name != "automation")) {
      std::fprintf(stderr, "officedocs: unknown argument \"%s\"\n", argv[i]);
      std::fputs(kUsage, stderr);
      return 2;
    }
    switches.push_back(name);
  }
  for (const std::string& name : switches) {
    if (name == "regserver") {
      wchar_t self[4096] = {};
      GetModuleFileNameW(nullptr, self, 4096);
      return officedocs::Register(self) ? 0 : 1;
    }
    if (name == "unregserver") {
      officedocs::Unregister();
      return 0;
    }
  }
  // Calls come on the channel's threads and read XML: libxml2's global
  // state is made here, before the first of them.
  xmlInitParser();
  // Quiet for two seconds without objects: the program ends.
  _AtlModule.m_dwTimeOut = 2000;
  _AtlModule.m_dwPause = 1000;
  return _AtlModule.Run();
}
