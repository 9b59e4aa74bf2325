// glypheast over the scripted engine, for the tests that need an engine
// that fails or crashes on demand.
#include "engines.h"
#include "host_module.h"

CGlypheastModule _AtlModule;

const wchar_t* glypheast::EngineModuleName() { return L"libhvocreast_scripted.so"; }

int main(int argc, char** argv) { return _AtlModule.Main(argc, argv); }
