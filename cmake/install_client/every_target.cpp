// Linked with every target the installed package exports (CMakeLists.txt):
// that it builds shows each names files that are there.
int main() { return 0; }
