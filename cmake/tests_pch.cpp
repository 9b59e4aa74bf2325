// The program that builds the test suites' shared precompiled header
// (cmake/Hv.cmake): compiled as a suite is, and linked so that the header
// is built with it.
