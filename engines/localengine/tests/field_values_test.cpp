// The engine's judgement of field values by their definition: a table of
// field types x wire texts.
#include <gtest/gtest.h>

#include "localengine/templates.h"

namespace localengine {
namespace {

// Hands in-memory field definitions, each with one wire text, to CheckFieldValue and expects 0 for
// an accepted value and kFieldValueRefused for a refused one. No engine, store or session takes
// part, so a failing row points at the check itself. The builder defaults to a size of 20 with no
// flags, pattern or list, so a row spells out little beyond what its case turns on.
FieldDefinition Field(char type, int64_t size = 20, int64_t flags = 0, std::string pattern = {},
                      std::vector<std::string> list = {}) {
  FieldDefinition f;
  f.type = type;
  f.maxLength = size;
  f.flags = flags;
  f.condition = std::move(pattern);
  f.list = std::move(list);
  return f;
}

TEST(FieldValues, EachTypeAcceptsItsWireFormsAndRefusesTheRest) {
  // Several rows sit on either side of a limit: five characters pass a size of 5 and six do not,
  // and 4294967295 passes as 'I' while 4294967296 does not.
  const struct {
    FieldDefinition field;
    std::string text;
    bool accepted;
  } cases[] = {
      {Field('S', 5), "abcde", true},
      {Field('S', 5), "abcdef", false},
      {Field('S', 5), "ab\\5ccd", true},  // one escaped backslash: five characters
      {Field('S', 20, 0, "[0-9]+"), "123", true},
      {Field('S', 20, 0, "[0-9]+"), "123a", false},
      {Field('S', 20, 2), "", false},
      {Field('S', 20, 0), "", true},
      {Field('L', 20, 0, {}, {"red", "green"}), "green", true},
      {Field('L', 20, 0, {}, {"red", "green"}), "blue", false},
      {Field('N'), "1234.5", true},
      {Field('N'), "1234,5", false},
      {Field('N'), "$count$", true},
      {Field('I'), "4294967295", true},
      {Field('I'), "4294967296", false},
      {Field('I'), "-1", false},
      {Field('H'), "65535", true},
      {Field('H'), "65536", false},
      {Field('D'), "Tue, 01 Feb 2000", true},
      {Field('D'), "Tue, 01 feb 2000", false},
      {Field('D'), "2000-02-01", false},
      {Field('A'), "Tue, 01 Feb 2000 13:45:07 GMT", true},
      {Field('A'), "yesterday", false},
      {Field('T'), "13:45:00", true},
      {Field('T'), "1:45", false},
      {Field('B'), "AQID", true},
      {Field('B'), "AQI", false},
      {Field('X'), "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.field.type) + " " + c.text);
    EXPECT_EQ(CheckFieldValue(c.field, c.text), c.accepted ? 0u : kFieldValueRefused);
  }
}

}  // namespace
}  // namespace localengine
