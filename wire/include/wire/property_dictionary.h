// The property-id dictionary: the one table that joins the numeric property
// ids used above the wire with the qualified XML names ("D:href",
// "HV:name") and HTTP header names the protocol speaks.
//
// Every name is "prefix:local" with the canonical prefixes of namespaces.h.
// Ids are fixed numbers (listings and reports name properties by id).
// Lookups are hash-table finds (constant time); a miss is a normal result
// and every caller decides what it means.
//
// Thread safety: InitializePropertyMap and the Register functions change
// process-wide tables and must run before any other thread reads them (the
// first session builds them under the process-wide session lock); after
// that the tables are only read, from any thread, without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wintypes.h"

namespace repoclient {

struct PropDef {
  ULONG id;
  std::wstring qualifiedName;  // "HV:name"
  std::wstring localName;      // "name"
  std::wstring prefix;         // "HV" or "D"
  USHORT kind;                 // prop_kinds.h
};

struct HeaderDef {
  ULONG id;
  std::wstring name;  // "Content-Type"
  USHORT kind;
  bool raw;  // sent unchanged; other text values go out as UTF-8
};

// Hash and equality that find std::wstring keys by std::wstring_view.
struct WideKeyHash {
  using is_transparent = void;
  size_t operator()(std::wstring_view s) const noexcept { return std::hash<std::wstring_view>{}(s); }
};
struct WideKeyEqual {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept { return a == b; }
};

using PropertyNameMapType =
    std::unordered_map<std::wstring, std::shared_ptr<const PropDef>, WideKeyHash, WideKeyEqual>;
using PropertyIdMapType = std::unordered_map<ULONG, std::shared_ptr<const PropDef>>;
using HeaderNameMapType =
    std::unordered_map<std::wstring, std::shared_ptr<const HeaderDef>, WideKeyHash, WideKeyEqual>;
using HeaderIdMapType = std::unordered_map<ULONG, std::shared_ptr<const HeaderDef>>;

// Empties the four maps and registers every property and header of the
// protocol.  Cost: about 750 allocations; run once per process.
void InitializePropertyMap();

// Registers one property; the name is split at its first colon.  A second
// registration under the same name or id replaces the first.
void RegisterProperty(ULONG id, std::wstring_view qualifiedName, USHORT kind);
// Registers a list whose members are the already registered `elementId`:
// its kind is the member's kind with the list bit set.  An unknown member
// registers nothing and returns false.
bool RegisterListProperty(ULONG elementId, ULONG id, std::wstring_view qualifiedName);
void RegisterHeader(ULONG id, std::wstring_view name, USHORT kind, bool raw);
// Changes with every registration and initialization of the properties:
// whoever keeps PropDef pointers across calls drops them when it differs.
uint64_t PropertyGeneration();

// Exact (case-sensitive) lookups; null when absent.
const PropDef* FindPropertyByName(std::wstring_view qualifiedName);
// The property "prefix:local" by the UTF-8 text of its local name, as a
// reply carries it: no wide copy of the name is made.
const PropDef* FindPropertyByLocalName(std::wstring_view prefix, std::string_view localUtf8);
const PropDef* FindPropertyById(ULONG id);
const HeaderDef* FindHeaderByName(std::wstring_view name);
const HeaderDef* FindHeaderById(ULONG id);
// The header `name` in the letter case given, else in any other (as reply
// header names are matched).
const HeaderDef* FindHeaderByNameAnyCase(std::wstring_view name);

// The maps themselves, for walking them.
const PropertyNameMapType& PropertyNameMap();
const PropertyIdMapType& PropertyIdMap();
const HeaderNameMapType& HeaderNameMap();
const HeaderIdMapType& HeaderIdMap();

}  // namespace repoclient
