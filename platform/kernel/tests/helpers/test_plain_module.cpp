// A module without DllMain or ordinal table that depends on the test
// module: neither of the dependency's must be taken for its own.
extern "C" int ModuleFive();
extern "C" int PlainValue() { return ModuleFive() + 1; }
