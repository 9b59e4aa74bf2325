// What the reply writers refuse instead of writing a corrupt reply, and the
// byte arrays they write whatever the array's lower bound.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "oleauto.h"
#include "wire/property_dictionary.h"
#include "wire/report_writer.h"
#include "wire/wire_values.h"

namespace repoclient::wireformat {
namespace {

TEST(ReportWriterLimits, TextOverTheLengthFieldThrows) {
  ReportWriter writer;
  EXPECT_NO_THROW(writer.String(std::wstring(65535, L'a')));
  EXPECT_THROW(writer.String(std::wstring(65536, L'a')), std::length_error);
  // In UTF-8 a text of fewer characters can still be too long.
  EXPECT_THROW(writer.String(std::wstring(40000, L'\u00e9')), std::length_error);
}

TEST(WireValues, ArrayBytesHonourTheLowerBound) {
  for (LONG lower : {0, 1, -3}) {
    SAFEARRAYBOUND bound{4, lower};
    SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
    ASSERT_NE(array, nullptr);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
    std::memcpy(data, "abcd", 4);
    SafeArrayUnaccessData(array);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = array;
    EXPECT_EQ(ArrayBytes(v), "abcd") << lower;
    VariantClear(&v);
  }
}

}  // namespace
}  // namespace repoclient::wireformat
