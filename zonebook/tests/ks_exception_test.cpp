// The library's own error object: codes from string ids, messages from
// the string table, and the error information it sets.
#include <gtest/gtest.h>

#include "atlbase.h"
#include "ks_exception.h"
#include "zonebook_fixture.h"

namespace zonebook_test {
namespace {

using zonebook::CKSException;

TEST(ZonebookException, ReportsTheTextOfItsIdOrOfItsCode) {
  struct Case {
    CKSException error;
    HRESULT code;
    const wchar_t* description;
  };
  Case cases[] = {
      {CKSException(CKSException::FromId{103}), static_cast<HRESULT>(0x80040067), L"%lu is an invalid page number."},
      {CKSException(static_cast<HRESULT>(0x8004006A), ""), static_cast<HRESULT>(0x8004006A),
       L"Failed to insert the \"%s\" field."},  // empty: loaded by the low 16 bits
      {CKSException(E_FAIL), E_FAIL, L"Unspecified error\r\n"},
      {CKSException(static_cast<HRESULT>(0x80040067), zonebook::FormatIdWithNumber(103, 4294967295ul)),
       static_cast<HRESULT>(0x80040067), L"4294967295 is an invalid page number."},
      {CKSException(static_cast<HRESULT>(0x80040066), zonebook::FormatIdWithText(102, L"Total")),
       static_cast<HRESULT>(0x80040066), L"The field name \"Total\" could not be found."},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.error.ReportError(IID_IKSDocument), c.code);
    CComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    CComBSTR text;
    info->GetDescription(&text);
    EXPECT_EQ(std::wstring(text.view()), c.description);
    GUID iid{};
    info->GetGUID(&iid);
    EXPECT_EQ(iid, IID_IKSDocument);
  }
  // A bare interface code takes the description the thread holds.
  CKSException(static_cast<HRESULT>(0x80040200), "held").ReportError(IID_IKSPage);
  EXPECT_EQ(CKSException(static_cast<HRESULT>(0x80040200)).message(), "held");
}

}  // namespace
}  // namespace zonebook_test
