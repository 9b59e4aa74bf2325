// CGlypheastModule: glypheast's module object, one per process.
//
// Constructed before main runs: it initialises COM for the main thread as
// a single-threaded apartment (a failure marks the module failed) and
// installs the crash handler (crash_record.h).  Main parses the command
// line: "-RegServer" or "/RegServer" writes the AppID registration (script
// 101) and then every class's (102); "-UnregServer" removes the classes'
// and then the AppID's; anything else (COM starts the program with
// "-Embedding") serves: the class objects are registered for local-server
// use, calls run on the main thread, and the program ends 5000 ms after
// the last object is released (then a 1000 ms pause for calls in flight).
// Switch words follow "-" or "/" and are compared whole, case ignored.
//
// Exit codes: 0 success, 1 a failed registration, unregistration or
// start-up, 255 a failed COM initialisation.
#pragma once

#include "atlexe.h"
#include "glypheast_ids.h"

class CGlypheastModule : public CAtlExeModuleT<CGlypheastModule> {
 public:
  CGlypheastModule();
  int Main(int argc, char** argv);

  bool failed_ = false;
};

extern CGlypheastModule _AtlModule;
