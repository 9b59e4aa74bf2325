// The wire and display text forms of field values: tables of field types
// x values, read and written, and the display text under several locales.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "atlbase.h"
#include "metadata/field_text.h"
#include "oleauto.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "metadata_test_support.h"

namespace repoclient {
namespace {

using testing::MakeDate;

PropVal TextElement(const wchar_t* text) {
  // The element carries no field type; the reader gets that separately as a letter, so the same
  // element serves every type.
  PropVal e(100418, kKindText);
  e.SetString(text);
  return e;
}

// Checks the variant type before touching the string, so a wrong type fails with readable text
// instead of misreading the union. The length comes from the BSTR itself, which keeps any embedded
// null characters.
std::wstring Text(const VARIANT& v) {
  return v.vt == VT_BSTR ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"<not text>";
}

// ---- reading ----

struct ReadCase {
  const wchar_t* letter;
  const wchar_t* text;
  VARTYPE vt;           // VT_EMPTY: no value
  const wchar_t* shown; // the value, as text (strings, tokens) or in invariant form (numbers)
  LONG type;            // the type reported; -1: left as the caller set it
};

// Each row gives a type letter and a text, and checks the variant type, the reported field type
// and the value. Bad text throws nothing: it yields an empty value, usually with the type still
// reported. An unknown letter, or an empty text for a date, leaves the type alone.
TEST(FieldTextRead, EachLetterReadsItsValuesTokensAndBadTexts) {
  const ReadCase cases[] = {
      {L"S", L"a\\5cb", VT_BSTR, L"a\\b", FIELD_TYPE_STRING},
      {L"S", L"a\\zzb", VT_BSTR, L"a\\zzb", FIELD_TYPE_STRING},
      {L"S", L"ab\\5", VT_BSTR, L"ab\\5", FIELD_TYPE_STRING},
      {L"S", L"line\\0anext", VT_BSTR, L"line\nnext", FIELD_TYPE_STRING},
      {L"L", L"A\\2cB", VT_BSTR, L"A,B", FIELD_TYPE_STRING},
      {L"S", L"", VT_EMPTY, nullptr, FIELD_TYPE_STRING},
      {L"D", L"", VT_EMPTY, nullptr, -1},
      {L"N", L"1234.5", VT_DECIMAL, L"1234.5", FIELD_TYPE_NUMBER},
      {L"N", L"$count$", VT_BSTR, L"$count$", FIELD_TYPE_NUMBER},
      {L"N", L"%(COUNT)", VT_BSTR, L"%(COUNT)", FIELD_TYPE_NUMBER},
      {L"N", L"twelve", VT_EMPTY, nullptr, FIELD_TYPE_NUMBER},
      {L"I", L"4000000000", VT_UI4, L"4000000000", FIELD_TYPE_LONG},
      {L"I", L"-5", VT_EMPTY, nullptr, FIELD_TYPE_LONG},
      {L"I", L"$parent:Amount$", VT_BSTR, L"$parent:Amount$", FIELD_TYPE_LONG},
      {L"H", L"65535", VT_UI2, L"65535", FIELD_TYPE_SHORT},
      {L"H", L"65536", VT_EMPTY, nullptr, FIELD_TYPE_SHORT},
      {L"H", L"-1", VT_EMPTY, nullptr, FIELD_TYPE_SHORT},
      {L"D", L"$count$", VT_EMPTY, nullptr, FIELD_TYPE_DATE},
      {L"D", L"%(Date)", VT_BSTR, L"%(Date)", FIELD_TYPE_DATE},
      {L"D", L"Tue, 01 feb 2000", VT_EMPTY, nullptr, FIELD_TYPE_DATE},
      {L"A", L"$date$ $time$", VT_BSTR, L"$date$ $time$", FIELD_TYPE_DATETIME},
      {L"A", L"not a date", VT_EMPTY, nullptr, FIELD_TYPE_DATETIME},
      {L"T", L"$time$", VT_BSTR, L"$time$", FIELD_TYPE_TIME},
      {L"B", L"$parent$", VT_BSTR, L"$parent$", FIELD_TYPE_BLOB},
      {L"X", L"anything", VT_EMPTY, nullptr, -1},
      {L"s", L"lower-case letter", VT_EMPTY, nullptr, -1},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::wstring(c.letter) + L" " + c.text);
    CComVariant value;
    // No row expects -1 from the reader itself, so finding it afterwards means the type was never
    // written.
    LONG type = -1;
    ConvertFieldText(c.letter, TextElement(c.text), &value, &type);
    EXPECT_EQ(value.vt, c.vt);
    EXPECT_EQ(type, c.type);
    if (c.vt == VT_BSTR) {
      EXPECT_EQ(Text(value), c.shown);
    }
    // Numbers are turned into text under the invariant locale, so the expected strings do not
    // depend on the machine's settings. Rows without a value skip both comparisons, as their
    // expected text is null.
    if (c.vt == VT_DECIMAL || c.vt == VT_UI4 || c.vt == VT_UI2) {
      CComVariant text;
      ASSERT_EQ(VariantChangeTypeEx(&text, &value, LOCALE_INVARIANT, 0, VT_BSTR), S_OK);
      EXPECT_EQ(Text(text), c.shown);
    }
  }
}

TEST(FieldTextRead, DatesAndTimesReadWithoutZoneShift) {
  // A zone behind GMT makes an unwanted conversion visible: 13:45:07 GMT would turn into 08:45:07,
  // and a plain 1 February would slip to 31 January.
  setenv("TZ", "America/New_York", 1);
  struct {
    const wchar_t* letter;
    const wchar_t* text;
    DATE expected;
  } cases[] = {
      {L"D", L"Tue, 01 Feb 2000", MakeDate(2000, 2, 1)},
      {L"A", L"Tue, 01 Feb 2000 13:45:07 GMT", MakeDate(2000, 2, 1, 13, 45, 7)},
      // A wrong day name is ignored.
      {L"A", L"Fri, 01 Feb 2000 13:45:07 GMT", MakeDate(2000, 2, 1, 13, 45, 7)},
      {L"T", L"13:45:00", (13 * 3600 + 45 * 60) / 86400.0},
      {L"T", L"00:00:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CComVariant value;
    LONG type = 0;
    ConvertFieldText(c.letter, TextElement(c.text), &value, &type);
    // Midnight is stored as 0 but must still be a date variant; an empty variant would mean that
    // no time was read.
    ASSERT_EQ(value.vt, VT_DATE);
    // The tolerance is in days, about 0.09 milliseconds, far below the one-second step of the wire
    // format. 13:45:00 is 49500 of 86400 seconds, roughly 0.5729.
    EXPECT_NEAR(value.date, c.expected, 1e-9);
  }
}

TEST(FieldTextRead, BinaryTextDecodesToBytesAndNonTextGivesNothing) {
  CComVariant value;
  LONG type = 0;
  // "AQID" is base64 for the bytes 1, 2 and 3, so there are three elements and the last is 3.
  ConvertFieldText(L"B", TextElement(L"AQID"), &value, &type);
  ASSERT_EQ(value.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(value.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(static_cast<uint8_t*>(value.parray->pvData)[2], 3);
  EXPECT_EQ(type, FIELD_TYPE_BLOB);

  // The element has the same id but holds an integer instead of text. The reader must clear the
  // variant, which still holds the byte array from above, and leave the caller's type at 77.
  PropVal number(100418, kKindI4);
  number.value.vt = VT_I4;
  number.value.lVal = 5;
  LONG kept = 77;
  ConvertFieldText(L"N", number, &value, &kept);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(kept, 77);
}

// ---- writing ----

struct WriteCase {
  LONG type;
  CComVariant value;
  // When true the text is written as given: "a\b" keeps its backslash, where the normal form is
  // "a\5cb".
  bool raw;
  const wchar_t* text;  // null: an empty element
};

// Backslash and line feed are escaped, while a tab passes through. A number field accepts "100%\"
// as text and escapes it, though plain words are refused in a later test. An empty string for a
// date and an empty variant both count as no value.
TEST(FieldTextWrite, EachTypeWritesItsWireForm) {
  CComVariant date;
  date.vt = VT_DATE;
  date.date = MakeDate(2000, 2, 1, 13, 45, 7);
  // Zero is a real time, midnight, so a time field writes it as "00:00:00". Date and date-time
  // fields treat the same value differently, as the next test shows.
  CComVariant zeroDate;
  zeroDate.vt = VT_DATE;
  zeroDate.date = 0;
  CComVariant time;
  time.vt = VT_DATE;
  time.date = (13 * 3600 + 45 * 60) / 86400.0;
  CComVariant decimal;
  VarDecFromStr(L"1234.5", LOCALE_INVARIANT, 0, &decimal.decVal);
  // The type tag is set after the decimal is filled in, because a DECIMAL overlays the whole
  // variant, including the place where the tag is kept.
  decimal.vt = VT_DECIMAL;
  const WriteCase cases[] = {
      {FIELD_TYPE_STRING, CComVariant(L"a\\b\nc\td"), false, L"a\\5cb\\0ac\td"},
      {FIELD_TYPE_LIST, CComVariant(L"x"), false, L"x"},
      {FIELD_TYPE_STRING, CComVariant(L"a\\b"), true, L"a\\b"},
      {FIELD_TYPE_STRING, CComVariant(42L), false, L"42"},
      {FIELD_TYPE_NUMBER, CComVariant(L"100%\\"), false, L"100%\\5c"},
      {FIELD_TYPE_NUMBER, decimal, false, L"1234.5"},
      {FIELD_TYPE_NUMBER, CComVariant(2.5), false, L"2.5"},
      {FIELD_TYPE_LONG, CComVariant(123456L), false, L"123456"},
      {FIELD_TYPE_SHORT, CComVariant(static_cast<short>(12)), false, L"12"},
      {FIELD_TYPE_DATETIME, date, false, L"Tue, 01 Feb 2000 13:45:07 GMT"},
      {FIELD_TYPE_DATE, date, false, L"Tue, 01 Feb 2000"},
      {FIELD_TYPE_DATE, CComVariant(L"$date$"), false, L"$date$"},
      {FIELD_TYPE_TIME, time, false, L"13:45:00"},
      {FIELD_TYPE_TIME, zeroDate, false, L"00:00:00"},
      {FIELD_TYPE_DATE, CComVariant(L""), false, nullptr},
      {FIELD_TYPE_LONG, CComVariant(), false, nullptr},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.type);
    // The element starts with no kind, so finding the text kind afterwards shows that the
    // formatter set it.
    PropVal element(100418, kKindNone);
    EXPECT_TRUE(FormatFieldValue(c.value, element, c.type, c.raw));
    if (c.text == nullptr) {
      // The return value was true although nothing was written: the element is to be sent empty,
      // which differs from the false result that means it is not sent.
      EXPECT_EQ(element.value.vt, VT_EMPTY);
    } else {
      EXPECT_EQ(Text(element.value), c.text);
      EXPECT_EQ(element.type, kKindText);
    }
  }
}

TEST(FieldTextWrite, ADateOrDateTimeOfZeroIsNotSent) {
  CComVariant zeroDate;
  zeroDate.vt = VT_DATE;
  zeroDate.date = 0;
  // As an automation date, zero is 30 December 1899. Both types report false and leave the element
  // without a value, so the caller has to check the result before sending.
  for (LONG type : {FIELD_TYPE_DATE, FIELD_TYPE_DATETIME}) {
    SCOPED_TRACE(type);
    PropVal element(100418, kKindNone);
    EXPECT_FALSE(FormatFieldValue(zeroDate, element, type, false));
    EXPECT_EQ(element.value.vt, VT_EMPTY);
  }
}

// The day name is ignored on reading and worked out from the date on writing, so "Mon, 01 Feb
// 2000" comes back as "Tue". The leap day 29 February 2020 and the last second of a day must
// survive the round trip.
TEST(FieldTextWrite, ReadThenWriteGivesTheSameTextAndTheRightDayName) {
  const struct {
    const wchar_t* letter;
    LONG type;
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"A", FIELD_TYPE_DATETIME, L"Tue, 01 Feb 2000 13:45:07 GMT", L"Tue, 01 Feb 2000 13:45:07 GMT"},
      {L"A", FIELD_TYPE_DATETIME, L"Mon, 01 Feb 2000 13:45:07 GMT", L"Tue, 01 Feb 2000 13:45:07 GMT"},
      {L"D", FIELD_TYPE_DATE, L"Sat, 29 Feb 2020", L"Sat, 29 Feb 2020"},
      {L"T", FIELD_TYPE_TIME, L"23:59:59", L"23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CComVariant value;
    LONG type = 0;
    ConvertFieldText(c.letter, TextElement(c.in), &value, &type);
    PropVal element(100418, kKindNone);
    ASSERT_TRUE(FormatFieldValue(value, element, c.type, false));
    EXPECT_EQ(Text(element.value), c.out);
  }
}

TEST(FieldTextWrite, AValueThatIsNoValueOfTheTypeFailsWithTheConversionCode) {
  PropVal element(100418, kKindNone);
  // The error is thrown as a plain HRESULT, not returned, so callers need a handler for that type;
  // a false result means something else. Token text such as "$date$" is accepted for a date, but
  // an ordinary word is not.
  EXPECT_THROW(FormatFieldValue(CComVariant(L"soon"), element, FIELD_TYPE_DATE, false), HRESULT);
  EXPECT_THROW(FormatFieldValue(CComVariant(L"many"), element, FIELD_TYPE_NUMBER, false), HRESULT);
}

// ---- the locale: numbers travel in the user's locale, dates never do ----

TEST(FieldTextLocale, NumbersFollowTheUserLocaleAndDatesStayFixed) {
  // Every row goes from wire text to value, back to wire text and on to display text. Numbers use
  // the locale's decimal separator throughout, whereas a date changes only in its display text and
  // keeps the fixed English form on the wire.
  const struct {
    const char* locale;
    const wchar_t* number;  // 1234.5 on the wire and shown
    const wchar_t* date;    // 1 February 2000 shown
  } locales[] = {
      {"en_US.UTF-8", L"1234.5", L"2/1/2000"},
      {"de_DE.UTF-8", L"1234,5", L"01.02.2000"},
      {"fr_FR.UTF-8", L"1234,5", L"01/02/2000"},
  };
  for (const auto& l : locales) {
    SCOPED_TRACE(l.locale);
    // The locale changes on every pass within one process, so code that remembered the first one
    // would fail on the German row.
    setenv("LC_ALL", l.locale, 1);
    CComVariant number;
    LONG type = 0;
    ConvertFieldText(L"N", TextElement(l.number), &number, &type);
    ASSERT_EQ(number.vt, VT_DECIMAL);
    double read = 0;
    ASSERT_EQ(S_OK, VarR8FromDec(&number.decVal, &read));
    // An exact comparison works because 1234.5 has an exact binary form.
    EXPECT_EQ(1234.5, read);
    PropVal element(100418, kKindNone);
    ASSERT_TRUE(FormatFieldValue(number, element, FIELD_TYPE_NUMBER, false));
    EXPECT_EQ(Text(element.value), l.number);
    ASSERT_TRUE(FormatFieldValue(CComVariant(2.5), element, FIELD_TYPE_NUMBER, false));
    // Position 4 is the character right after "1234", so the row's own number tells which
    // separator to expect.
    EXPECT_EQ(Text(element.value), std::wstring(l.number[4] == L',' ? L"2,5" : L"2.5"));
    CComBSTR shown;
    FieldDisplayText(number, &shown);
    EXPECT_EQ(std::wstring(shown.m_str), l.number);

    CComVariant date;
    ConvertFieldText(L"D", TextElement(L"Tue, 01 Feb 2000"), &date, &type);
    CComBSTR shownDate;
    FieldDisplayText(date, &shownDate);
    EXPECT_EQ(std::wstring(shownDate.m_str), l.date);
    // Reuses the element that still holds "2.5" or "2,5", so the date must replace the earlier
    // text.
    ASSERT_TRUE(FormatFieldValue(date, element, FIELD_TYPE_DATE, false));
    EXPECT_EQ(Text(element.value), L"Tue, 01 Feb 2000");
  }
  // The variable applies to the whole process and would otherwise change how numbers are read and
  // written in later tests.
  unsetenv("LC_ALL");
}

TEST(FieldTextDisplay, EmptyArraysBytesAndErrors) {
  CComBSTR text;
  FieldDisplayText(CComVariant(), &text);
  EXPECT_EQ(text.Length(), 0u);
  // Frees the previous string first, since the next call writes straight to the raw pointer and
  // the old text would otherwise leak.
  text.Empty();
  CComVariant tokens(L"$date$");
  FieldDisplayText(tokens, &text.m_str);
  EXPECT_EQ(std::wstring(text.m_str), L"$date$");
  text.Empty();

  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  LONG i = 0;
  CComVariant first(L"first"), second(L"second");
  // Putting an element copies it, so both local variants still own and free their strings. Once
  // the array is stored in the variant below, that variant owns it and destroys it.
  SafeArrayPutElement(array, &i, &first);
  i = 1;
  SafeArrayPutElement(array, &i, &second);
  CComVariant multi;
  multi.vt = VT_ARRAY | VT_VARIANT;
  multi.parray = array;
  FieldDisplayText(multi, &text.m_str);
  // A field with several values displays only its first one.
  EXPECT_EQ(std::wstring(text.m_str), L"first");
  text.Empty();

  CComVariant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
  // Byte arrays have no display form, so the call throws instead of producing text.
  EXPECT_THROW(FieldDisplayText(bytes, &text.m_str), HRESULT);
  CComVariant failure;
  failure.vt = VT_ERROR;
  // An error variant is not shown as text; its own code is thrown unchanged, so the caller learns
  // the original failure.
  failure.scode = static_cast<SCODE>(0xC0042338u);
  try {
    FieldDisplayText(failure, &text.m_str);
    // Reached only when nothing was thrown, which must count as a failure.
    ADD_FAILURE();
  } catch (HRESULT hr) {
    EXPECT_EQ(static_cast<uint32_t>(hr), 0xC0042338u);
  }
}

// Both spellings match regardless of case, but the token must be complete and start at the first
// character: a missing "$" or a leading space is refused. A parent token may name a field after a
// colon, while "parents" is a different word. The character check is looser: a lone "%" is enough,
// and null counts as having none.
TEST(FieldTokens, SpellingsAndParentForms) {
  EXPECT_TRUE(IsFieldToken(L"$DATE$", L"date"));
  EXPECT_TRUE(IsFieldToken(L"%(date)", L"date"));
  EXPECT_FALSE(IsFieldToken(L"$date", L"date"));
  EXPECT_FALSE(IsFieldToken(L" $date$", L"date"));
  EXPECT_TRUE(IsParentToken(L"%(PARENT:Amount)"));
  EXPECT_TRUE(IsParentToken(L"$parent$"));
  EXPECT_FALSE(IsParentToken(L"$parents$"));
  EXPECT_FALSE(HasTokenCharacters(nullptr));
  EXPECT_TRUE(HasTokenCharacters(L"50%"));
  EXPECT_FALSE(HasTokenCharacters(L"plain"));
}

}  // namespace
}  // namespace repoclient
