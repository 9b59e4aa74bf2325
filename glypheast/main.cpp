// glypheast: the Asian OCR host program, a COM local server.
#include "engines.h"
#include "host_module.h"

CGlypheastModule _AtlModule;

const wchar_t* glypheast::EngineModuleName() { return L"libhvocreast.so"; }

int main(int argc, char** argv) { return _AtlModule.Main(argc, argv); }
