// String and message tables compiled into a module.
//
// A module's tables are written as text (.strings and .messages files,
// format below), compiled by tools/rescomp into C++ that the build links
// into the module (CMake: hv_resources(<target> FILES ...)), and registered
// when the module is loaded, under the module's own identity: the loader's
// handle of the module that holds the registration object (its link map,
// which is the value dlopen returns for it).  So LoadStringW(hModule, ...)
// and FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE, hModule, ...) find
// exactly that module's tables, never those of a library it depends on;
// a null module means the main program.
//
// Text format (UTF-8):
//   # a comment, to the end of the line
//   language 0x0409              the LANGID of the entries that follow
//   101 "The field name \"%s\" could not be found."
//   0xC004235E "Another operation " "failed.%0"
// An entry is an id (decimal or 0x hexadecimal) and one or more string
// literals, which are joined; literals may continue on the next lines.
// Escapes: \\ \" \n \r \t \xHH \uHHHH \UHHHHHHHH.  .strings ids are 0-65535;
// .messages ids are 32-bit and each message gets CR LF appended, as the
// Windows message compiler does ("%0" at the end suppresses it when the
// message is formatted).  An id may appear once per language.
//
// Layout at run time, which FindResourceExW hands out for RT_STRING: the
// strings are kept in blocks of 16 (block n holds ids 16(n-1) to 16n-1);
// each entry is one WCHAR holding its length, then that many WCHARs, not
// NUL-terminated; an absent id has length 0.  Deliberate difference: the
// units are 32-bit WCHARs, not 16-bit.
//
// Thread safety: registration happens at load and unload (static
// initialisation of the module); lookups may run on any thread.
#pragma once

#include <cstddef>

#include "wintypes.h"

namespace hv {
struct ResourceStringBlock {
  LANGID language;
  WORD block;            // id / 16 + 1
  const wchar_t* data;   // 16 entries: length, characters
  UINT units;            // WCHARs in data
};

struct ResourceMessage {
  LANGID language;
  DWORD id;
  const wchar_t* text;   // NUL-terminated; CR LF included
  UINT length;           // without the NUL
};

// The tables of one compiled set of files; both arrays sorted by
// (language, block) and (language, id).
struct ResourceTables {
  const ResourceStringBlock* blocks;
  size_t blockCount;
  const ResourceMessage* messages;
  size_t messageCount;
};

// The generated code defines one of these at namespace scope: it registers
// the tables for the module that contains it, and withdraws them when the
// module is unloaded.  The tables must outlive the object.
class ResourceRegistration {
 public:
  explicit ResourceRegistration(const ResourceTables& tables);
  ~ResourceRegistration();
  ResourceRegistration(const ResourceRegistration&) = delete;
  ResourceRegistration& operator=(const ResourceRegistration&) = delete;

 private:
  const ResourceTables* tables_;
};

// The handle (HMODULE, as dlopen returns it) of the loaded module that
// contains `address`; null when none does.
HMODULE ModuleFromAddress(const void* address);
}  // namespace hv
