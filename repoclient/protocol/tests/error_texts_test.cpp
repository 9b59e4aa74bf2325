#include "wire/error_texts.h"

#include <gtest/gtest.h>

#include "bstr_text.h"
#include "wire/error_codes.h"

namespace repoclient {
namespace {

using test::TakeBstr;
using test::TakeErrorDescription;

class ErrorTexts : public testing::Test {
 protected:
  void SetUp() override { SetUiLanguage(1033); }
  void TearDown() override { SetUiLanguage(0); }
};

TEST_F(ErrorTexts, CodesToTextsByFamily) {
  struct Case {
    uint32_t code;
    const wchar_t* text;
  } cases[] = {
      {0x80040303u, L"The object must have its connection set before it can be used."},
      {0x8004030Du, L"Received bad response from the server."},
      {0x80040530u, L"General WMI error."},
      {0x80040301u, L""},                                          // a client code without text
      {0x80040205u, L""},
      {0x80041003u, L"General WMI error."},                        // WMI codes share one text
      {0x80041002u, L"No response received from the server."},
      {0xC0042335u, L"Permission denied."},                        // server alias
      {0xC004232Eu, L"Could not find volume."},
      {0xC004233Bu, L"Invalid object name."},
      {0x40042711u, L"Repository name too long"},
      {0x0004237Bu, L"This file should be converted internally."},
      {0xC0042444u, L"Unknown error 9284"},                        // a server code without text
      {0xC0049999u, L"Unknown error 39321"},
      {0x80070057u, L"The parameter is incorrect."},               // system text of the low word, one line
      {0x80070005u, L"Access is denied."},
      {0x8007FFFEu, L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TakeBstr(HVOException::GetErrorMessage(static_cast<HRESULT>(c.code))), c.text) << std::hex << c.code;
}

TEST_F(ErrorTexts, LanguagesFallBack) {
  // French carries the client strings itself; German has none and falls
  // back to English.  Server messages exist in English only: any other UI
  // language is answered by the language present.
  for (LANGID language : {LANGID(1036), LANGID(1031), LANGID(0), LANGID(12289)}) {
    SetUiLanguage(language);
    EXPECT_EQ(TakeBstr(HVOException::GetErrorMessage(kHrInvalidObjectName)), L"Invalid object name.") << language;
    EXPECT_EQ(TakeBstr(HVOException::GetErrorMessage(static_cast<HRESULT>(0xC004235Eu))),
              L"Another operation on which this operation depends failed.")
        << language;
    EXPECT_EQ(TakeBstr(LoadResourceStringForLanguage(121)), L"Yes") << language;
  }
  EXPECT_EQ(TakeBstr(LoadResourceStringForLanguage(994)), L"%1: %2");
  EXPECT_EQ(TakeBstr(LoadResourceStringForLanguage(995)), L"Del|RAc|WAc|WOw|VRd|VWr|VAp|VCD|");
  EXPECT_EQ(TakeBstr(LoadResourceStringForLanguage(110)), L"");   // empty entry in a present block
  EXPECT_EQ(TakeBstr(LoadResourceStringForLanguage(5000)), L"");  // no block at all
}

TEST(FormatErrorTemplate, SplitsAtUnescapedBars) {
  struct Case {
    const wchar_t* detail;
    std::vector<std::wstring> pieces;
  } cases[] = {
      {L"", {}},
      {L"T1", {L"T1"}},
      {L"a\\|b|c", {L"a|b", L"c"}},
      {L"|x", {L"", L"x"}},
      {L"x|", {L"x", L""}},
      {L"a||b", {L"a", L"", L"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorTemplate(c.detail), c.pieces) << c.detail;
}

TEST_F(ErrorTexts, ServerErrorStringsFillPlaceholders) {
  const HRESULT code = static_cast<HRESULT>(0xC00423BAu);
  ASSERT_TRUE(FormatServerErrorStrings(L"T1", code));
  std::wstring description;
  ASSERT_TRUE(TakeErrorDescription(description));
  EXPECT_EQ(description, L"[-1073470534] A correlation name \"T1\" is specified multiple times in the FROM clause.");

  // Pieces beyond the placeholders the text holds are dropped.
  ASSERT_TRUE(FormatServerErrorStrings(L"A\\|B|extra", code));
  ASSERT_TRUE(TakeErrorDescription(description));
  EXPECT_EQ(description, L"[-1073470534] A correlation name \"A|B\" is specified multiple times in the FROM clause.");

  EXPECT_FALSE(FormatServerErrorStrings(L"x", static_cast<HRESULT>(0xC0042444u)));
  EXPECT_FALSE(TakeErrorDescription(description));
}

}  // namespace
}  // namespace repoclient
