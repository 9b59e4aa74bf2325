// What the host's classes need of their program when the tests run them
// in this process: a module object and the name of the scripted engine.
#include "atlbase.h"
#include "engines.h"

namespace {
class TestModule : public CAtlModule {};
TestModule g_module;
}  // namespace

const wchar_t* glypheast::EngineModuleName() { return L"libhvocreast_scripted.so"; }
