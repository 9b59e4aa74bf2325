// What the engine keeps of a repository's template fields and templates
// (src/handlers/templates.cpp serves their requests), for the other
// handlers: a field's definition and whether it accepts a value, and the
// template assigned to an entry.
//
// Values are judged in their wire form (text_codec's backslash-hex escapes
// for strings, "Tue, 01 Feb 2000 13:45:00 GMT" dates, invariant numbers):
// a string longer than the field's size, a string its pattern does not
// match as a whole, a list value not in its drop-down list, a number,
// date or binary text that is not one of its type, or an empty value of a
// required field is refused with kFieldValueRefused.  Default-value tokens
// ("$date$", "%(parent)", ...) are kept as they came.
//
// Thread safety: the functions take the caller's connection, which the
// caller holds under the store's lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace repoclient {
class PropVal;
}

namespace localengine {

// "The parameter is out of range or too long."
inline constexpr uint32_t kFieldValueRefused = 0xC004233C;

struct FieldDefinition {
  int64_t id = 0;
  std::string name;
  char type = 'S';          // the wire letter
  int64_t maxLength = 20;
  int64_t flags = 0;        // 1 multi-valued, 2 required, 4 indexed
  std::string defaultValue; // wire form
  std::string condition;    // the pattern, Perl syntax, whole-text match
  std::string conditionError;
  std::vector<std::string> list;  // the drop-down values, wire form
};

std::optional<FieldDefinition> FindFieldByName(sqlite3* db, int64_t repository, const std::string& name);
std::optional<FieldDefinition> FindFieldById(sqlite3* db, int64_t repository, int64_t id);
// The fields of a template, in template order.
std::vector<FieldDefinition> FieldsOfTemplate(sqlite3* db, int64_t templateId);

// 0 when `field` accepts the wire text of one value, else the code it is
// refused with.
uint32_t CheckFieldValue(const FieldDefinition& field, const std::string& wireText);

struct AssignedTemplate {
  int64_t id = 0;
  std::string name;
};
std::optional<AssignedTemplate> TemplateOfEntry(sqlite3* db, int64_t entry);
// Assigns the template named `name` (ASCII case ignored) to the entry;
// an empty name removes the assignment.  0, or the code of an unknown
// template.
uint32_t AssignTemplate(sqlite3* db, int64_t repository, int64_t entry, const std::string& name);
// Adds the entry's template columns (name and id; empty and 0 without a
// template) to a listing row.
void AddTemplateColumns(sqlite3* db, int64_t entry, repoclient::PropVal& row);

}  // namespace localengine
