// Shared set-up of the reply reader tests: the property-id dictionary, a
// fixed time zone (dates shift by a known offset), and small value makers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "oleauto.h"
#include "wire/binary_reader.h"
#include "wire/property_dictionary.h"

namespace repoclient {

class ReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    InitializePropertyMap();
  }
};

// The bytes of a string literal, NULs included, without the final NUL.
template <size_t N>
std::string Literal(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

inline void SetText(VARIANT& v, std::wstring_view text) {
  v.vt = VT_BSTR;
  v.bstrVal = hv::AllocBstr(text);
}

inline void SetBytes(VARIANT& v, const char* bytes, size_t count) {
  SAFEARRAY* array = CreateVectorSafeArray(static_cast<ULONG>(count), VT_UI1);
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  std::memcpy(data, bytes, count);
  SafeArrayUnaccessData(array);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
}

inline void SetDecimal(VARIANT& v, const wchar_t* text) {
  VARIANT source;
  SetText(source, text);
  VariantInit(&v);
  ASSERT_EQ(VariantChangeType(&v, &source, 0, VT_DECIMAL), S_OK);
  VariantClear(&source);
}

}  // namespace repoclient
