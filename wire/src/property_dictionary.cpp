/*
 * Keeps the process-wide dictionary of property and header definitions and answers lookups by id,
 * by exact name and by two looser spellings. InitializePropertyMap fills it from the static rows
 * through the same Register functions that later additions use, and until then lookups return
 * null. The name and id maps share ownership of a definition, while the local-name and folded-name
 * indexes hold bare pointers into them. The maps carry no lock, so registration must not overlap
 * lookups on other threads.
 */
#include "wire/property_dictionary.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "property_table.h"
#include "wire/prop_kinds.h"
#include "wire/text_convert.h"

namespace repoclient {
namespace {

// The transparent hash and equality let a string_view be looked up without first building a
// std::string.
struct NarrowKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NarrowKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// Hash and equality of header names without regard to ASCII letter case.
wchar_t FoldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }
struct FoldedHash {
  using is_transparent = void;
  // FNV-1a steps over folded characters. It must fold exactly as FoldedEqual does, or names that
  // compare equal, such as "ETag" and "etag", would land in different buckets.
  size_t operator()(std::wstring_view s) const noexcept {
    size_t h = 14695981039346656037ull;
    for (wchar_t c : s) h = (h ^ static_cast<size_t>(FoldAscii(c))) * 1099511628211ull;
    return h;
  }
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
  }
};

struct Maps {
  PropertyNameMapType propertyByName;
  // The same entries by the UTF-8 text of their local name, for readers
  // that hold the name as the wire's bytes.
  std::unordered_map<std::string, std::vector<const PropDef*>, NarrowKeyHash, NarrowKeyEqual> propertyByLocalName;
  PropertyIdMapType propertyById;
  HeaderNameMapType headerByName;
  // The same entries by their names in any letter case.
  std::unordered_map<std::wstring, const HeaderDef*, FoldedHash, FoldedEqual> headerByFoldedName;
  HeaderIdMapType headerById;
};

// Counts changes to the property maps. Relaxed order suffices for a number that is compared for
// equality, but it does not publish the map contents to other threads.
std::atomic<uint64_t> generation{1};

Maps& TheMaps() {
  static Maps maps;
  return maps;
}

// The returned pointer is borrowed: replacing the entry or rebuilding the maps can free the
// definition behind it.
template <class Map, class Key>
auto Lookup(const Map& map, const Key& key) -> decltype(map.begin()->second.get()) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

}  // namespace

void RegisterProperty(ULONG id, std::wstring_view qualifiedName, USHORT kind) {
  auto def = std::make_shared<PropDef>();
  def->id = id;
  def->qualifiedName = qualifiedName;
  // The first colon splits the name: "HV:unknown" gives prefix "HV" and local name "unknown".
  // Without a colon the prefix stays empty.
  size_t colon = qualifiedName.find(L':');
  if (colon == std::wstring_view::npos) {
    def->localName = qualifiedName;
  } else {
    def->prefix = qualifiedName.substr(0, colon);
    def->localName = qualifiedName.substr(colon + 1);
  }
  def->kind = kind;
  generation.fetch_add(1, std::memory_order_relaxed);
  Maps& maps = TheMaps();
  std::string local;
  WideToUtf8(std::wstring_view(def->localName), local);
  // Registering a name again replaces its definition. The old pointer has to leave the local-name
  // index before insert_or_assign below drops a reference that may be the last.
  auto old = maps.propertyByName.find(def->qualifiedName);
  if (old != maps.propertyByName.end()) {
    std::string oldLocal;
    WideToUtf8(std::wstring_view(old->second->localName), oldLocal);
    auto& named = maps.propertyByLocalName[oldLocal];
    named.erase(std::remove(named.begin(), named.end(), old->second.get()), named.end());
  }
  maps.propertyByLocalName[local].push_back(def.get());
  maps.propertyByName.insert_or_assign(def->qualifiedName, def);
  maps.propertyById.insert_or_assign(id, std::move(def));
}

// Derives a list property from its member element, taking that element's kind with kKindList
// added. Returns false and registers nothing when the element id is unknown.
bool RegisterListProperty(ULONG elementId, ULONG id, std::wstring_view qualifiedName) {
  const PropDef* element = FindPropertyById(elementId);
  if (element == nullptr) return false;
  RegisterProperty(id, qualifiedName, static_cast<USHORT>(element->kind | kKindList));
  return true;
}

void RegisterHeader(ULONG id, std::wstring_view name, USHORT kind, bool raw) {
  auto def = std::make_shared<HeaderDef>(HeaderDef{id, std::wstring(name), kind, raw});
  Maps& maps = TheMaps();
  maps.headerByName.insert_or_assign(def->name, def);
  // Names that differ only in ASCII case share one slot here, and the latest registration takes
  // it.
  maps.headerByFoldedName.insert_or_assign(def->name, def.get());
  maps.headerById.insert_or_assign(id, std::move(def));
}

// PropValXmlMemo reuses its text only while this number is unchanged. Header registration does not
// move it.
uint64_t PropertyGeneration() { return generation.load(std::memory_order_relaxed); }

void InitializePropertyMap() {
  generation.fetch_add(1, std::memory_order_relaxed);
  Maps& maps = TheMaps();
  maps.propertyByName.clear();
  maps.propertyByLocalName.clear();
  maps.propertyById.clear();
  maps.headerByName.clear();
  maps.headerByFoldedName.clear();
  maps.headerById.clear();
  constexpr size_t kProperties = property_table::kPropertyRowCount + property_table::kListPropertyRowCount;
  maps.propertyByName.reserve(kProperties);
  maps.propertyById.reserve(kProperties);
  maps.headerByName.reserve(property_table::kHeaderRowCount);
  maps.headerById.reserve(property_table::kHeaderRowCount);
  for (const auto& row : property_table::kProperties) RegisterProperty(row.id, row.name, row.kind);
  // List rows look up their elements by id, so the plain properties have to be registered first.
  for (const auto& row : property_table::kListProperties) RegisterListProperty(row.elementId, row.id, row.name);
  for (const auto& row : property_table::kHeaders) RegisterHeader(row.id, row.name, row.kind, row.raw);
}

const PropDef* FindPropertyByName(std::wstring_view qualifiedName) {
  return Lookup(TheMaps().propertyByName, qualifiedName);
}
const PropDef* FindPropertyByLocalName(std::wstring_view prefix, std::string_view localUtf8) {
  const Maps& maps = TheMaps();
  auto it = maps.propertyByLocalName.find(localUtf8);
  if (it == maps.propertyByLocalName.end()) return nullptr;
  // Several prefixes can share a local name, so the prefix picks among the candidates.
  for (const PropDef* def : it->second)
    if (def->prefix == prefix) return def;
  return nullptr;
}
const PropDef* FindPropertyById(ULONG id) { return Lookup(TheMaps().propertyById, id); }
const HeaderDef* FindHeaderByName(std::wstring_view name) { return Lookup(TheMaps().headerByName, name); }
const HeaderDef* FindHeaderByNameAnyCase(std::wstring_view name) {
  // The exact spelling wins, which keeps headers that differ only in case distinguishable.
  if (const HeaderDef* def = FindHeaderByName(name)) return def;
  const auto& folded = TheMaps().headerByFoldedName;
  auto it = folded.find(name);
  return it == folded.end() ? nullptr : it->second;
}
const HeaderDef* FindHeaderById(ULONG id) { return Lookup(TheMaps().headerById, id); }

// These accessors expose the live maps, so a loop over one must not register entries.
const PropertyNameMapType& PropertyNameMap() { return TheMaps().propertyByName; }
const PropertyIdMapType& PropertyIdMap() { return TheMaps().propertyById; }
const HeaderNameMapType& HeaderNameMap() { return TheMaps().headerByName; }
const HeaderIdMapType& HeaderIdMap() { return TheMaps().headerById; }

}  // namespace repoclient
