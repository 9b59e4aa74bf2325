/*
 * Covers the name and path helpers: escaping field names for XML and reading them back, host names
 * to and from their ASCII form, and the normalising of repository paths. Escaping and unescaping
 * are tested apart against tables and then together through UTF-8, since one returns wide text and
 * the other takes bytes. Failures show up in two ways: the XML functions throw an HRESULT, the
 * host name functions return one.
 */
#include "wire/xml_names.h"

#include <gtest/gtest.h>

#include "wire/error_codes.h"
#include "wire/text_convert.h"

namespace repoclient {
namespace {

std::wstring RoundTrip(const std::wstring& name) {
  std::string utf8;
  EXPECT_TRUE(WideToUtf8(EscapeXmlName(name), utf8));
  return UnescapeXmlName(utf8);
}

// An escape is "_x", four lower-case hex digits and "_", one for each UTF-16 unit, so U+1F600
// takes two. An underscore is escaped only where the name would otherwise read as an escape:
// "_x0041_" changes, "_lead" does not.
TEST(EscapeXmlName, EscapesWhatNamesCannotHold) {
  std::wstring smile(1, wchar_t(0x1F600));
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"1abc", L"_x0031_abc"},
      {L"a b", L"a_x0020_b"},
      {L"\u4e2d", L"_x4e2d_"},
      {L"Invoice_No", L"Invoice_No"},
      {L"_lead", L"_lead"},
      {L"a.b-c\u00b7", L"a.b-c\u00b7"},
      {L".a", L"_x002e_a"},
      {L"caf\u00e9", L"caf\u00e9"},
      {L"\u00d7x", L"_x00d7_x"},  // the multiplication sign is no letter
      {L"a:b", L"a_x003a_b"},
      {L"_x0041_", L"_x005f_x0041_"},
      {smile, L"_xd83d__xde00_"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXmlName(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(EscapeXmlName, ChecksTheLength) {
  EXPECT_NO_THROW(EscapeXmlName(std::wstring(255, L'a')));
  // 128 characters of two UTF-16 units each come to 256, one over the limit, although the wstring
  // holds only 128 elements.
  for (const std::wstring& bad : {std::wstring(), std::wstring(256, L'a'), std::wstring(128, wchar_t(0x1F600))}) {
    // EXPECT_THROW would check only the type, and the code matters here too.
    try {
      EscapeXmlName(bad);
      ADD_FAILURE() << "no throw for length " << bad.size();
    } catch (HRESULT hr) {
      EXPECT_EQ(hr, kHrServerInvalidObjectName);
    }
  }
}

TEST(UnescapeXmlName, GivesBackEveryFieldName) {
  std::wstring smile(1, wchar_t(0x1F600));
  for (const std::wstring& name :
       {std::wstring(L"1abc"), std::wstring(L"a b"), std::wstring(L"\u4e2d\u6587"), std::wstring(L"caf\u00e9 \u00fc"),
        std::wstring(L"_x0041_"), std::wstring(L"x_x"), std::wstring(L"_x"), std::wstring(L"__x__"),
        std::wstring(L"A\u00d7B"), L"e" + smile + L"!"})
    EXPECT_EQ(RoundTrip(name), name) << testing::PrintToString(name);
}

// Hex digits are read in either case, and adjacent escapes each need their own closing underscore.
// Whatever is not a complete escape stays as it is.
TEST(UnescapeXmlName, ReadsOnlyWholeEscapes) {
  struct Case {
    const char* in;
    std::wstring out;
  } cases[] = {
      {"_x0041_", L"A"},
      {"_x004A__x004a_", L"JJ"},
      {"_x41_", L"_x41_"},          // too few digits: literal
      {"_x12zzz", L"_x12zzz"},      // no closing "_": nothing is swallowed
      {"a_x0041", L"a_x0041"},
      {"_y0041_", L"_y0041_"},
      {"caf\xC3\xA9_x0020_", L"caf\u00e9 "},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeXmlName(c.in), c.out) << c.in;
  EXPECT_THROW(UnescapeXmlName("\xC3"), HRESULT);
  EXPECT_THROW(UnescapeXmlName(std::string(256, 'a')), HRESULT);
  EXPECT_EQ(UnescapeXmlName(std::string(255, 'a')).size(), 255u);
}

TEST(Idn, ConvertsNamesWithStd3RulesForAsciiOnly) {
  std::wstring out;
  EXPECT_EQ(IdnToAscii(L"repository-1", out), S_OK);
  EXPECT_EQ(out, L"repository-1");
  EXPECT_EQ(IdnToAscii(L"B\u00fccher", out), S_OK);
  EXPECT_EQ(out, L"xn--bcher-kva");
  EXPECT_EQ(IdnToUnicode(L"xn--bcher-kva", out), S_OK);
  EXPECT_EQ(out, L"b\u00fccher");
  // A space, an underscore and a leading hyphen break the STD3 rules. The output still holds the
  // last result at this point, so the check also shows that a failure empties it.
  for (const wchar_t* bad : {L"a b", L"ab_c", L"-ab"}) {
    EXPECT_EQ(IdnToAscii(bad, out), E_FAIL) << bad;
    EXPECT_EQ(out, L"");
  }
  EXPECT_EQ(IdnToUnicode(L"a b", out), S_OK);  // no STD3 rules this way
  // A label may have at most 63 characters in its ASCII form.
  EXPECT_EQ(IdnToAscii(std::wstring(130, L'a'), out), E_FAIL);
  EXPECT_EQ(IdnToAscii(std::wstring(1, wchar_t(0xD800)), out), E_FAIL);
}

// The repository name is dropped only as the first segment of a path without a leading backslash:
// "Repo\a\b" loses it, "\Repo\a" keeps it. A path of just that name gives an empty string, whereas
// an empty path gives the root. A ".." at the root stays there.
TEST(ExpandPathTokens, NormalisesSegments) {
  struct Case {
    const wchar_t *path, *out;
  } cases[] = {
      {L"", L"\\"},
      {L".", L"\\"},
      {L"\\a\\b\\.\\c\\..\\d", L"\\a\\b\\d"},
      {L"\\\\a\\\\\\b\\", L"\\a\\b"},
      {L"\\..\\..\\a", L"\\a"},
      {L"Repo\\a\\b", L"\\a\\b"},
      {L"\\Repo\\a", L"\\Repo\\a"},
      {L"repo\\a", L"\\repo\\a"},  // compared with case
      {L"Repo", L""},
      {L"a\\Repo", L"\\a\\Repo"},
  };
  BSTR repository = SysAllocString(L"Repo");
  for (const auto& c : cases) {
    BSTR path = SysAllocString(c.path);
    BSTR expanded = ExpandPathTokens(path, repository);
    EXPECT_EQ(hv::BstrView(expanded), c.out) << c.path;
    // The result is a new string that the caller frees, apart from the path passed in.
    SysFreeString(expanded);
    SysFreeString(path);
  }
  SysFreeString(repository);
  BSTR root = ExpandPathTokens(nullptr, nullptr);
  EXPECT_EQ(hv::BstrView(root), L"\\");
  SysFreeString(root);
}

}  // namespace
}  // namespace repoclient
