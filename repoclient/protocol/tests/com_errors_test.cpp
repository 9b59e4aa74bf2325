/*
 * Tests how failures inside COM methods become an HRESULT plus the thread's error object.
 * GuardComMethod is run with bodies that throw codes or standard exceptions, and SetComErrorInfo
 * is called directly to check which text and source it picks. Results are read back with
 * TakeErrorDescription, which also removes the error object, so one check does not see what an
 * earlier one left.
 */
#include "wire/com_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "bstr_text.h"
#include "hvguid.h"
#include "hvtesting/scoped_registry.h"
#include "wire/error_texts.h"
#include "winreg.h"

namespace repoclient {
namespace {

using test::TakeErrorDescription;

constexpr IID kClassIid = hv::GuidLiteral("6d3c1f20-7e2a-4b1c-9a51-3f0e2b8c4d11");

// Sets the thread's error object as a failing inner call leaves it.
void LeaveErrorObject(const wchar_t* description) {
  SetComErrorInfo(E_FAIL, IID_NULL, SysAllocString(description), nullptr);
}

class ComErrors : public testing::Test {
 protected:
  // The expected texts are English, hence language 1033; an error object left on this thread by an
  // earlier test is taken off and dropped.
  void SetUp() override {
    SetUiLanguage(1033);
    std::wstring ignored;
    TakeErrorDescription(ignored);
  }
};

// A null description in a case means that no error object may be set, as for the body that returns
// S_FALSE.
TEST_F(ComErrors, CatchHandlerMatrix) {
  struct Case {
    const char* name;
    std::function<HRESULT()> body;
    uint32_t result;
    const wchar_t* description;
  } cases[] = {
      {"client code", [] { throw kHrBadResponse; return S_OK; }, 0x8004030Du,
       L"Received bad response from the server."},
      {"server code", [] { throw static_cast<HRESULT>(0xC0042335u); return S_OK; }, 0xC0042335u,
       L"Permission denied."},
      {"ThrowClientError", [] { ThrowClientError(0x30D); return S_OK; }, 0x8004030Du,
       L"Received bad response from the server."},
      {"ThrowIfFailed", [] { ThrowIfFailed(E_FAIL); return S_OK; }, 0x80004005u, L""},
      {"standard exception", [] { throw std::runtime_error("parse URL failed"); return S_OK; }, 0x80040205u,
       L"parse URL failed"},
      {"bracketed exception",
       [] { throw std::runtime_error("[-2147221504] word"); return S_OK; }, 0x80040000u, L"word"},
      {"bracketed zero stays a failure", [] { throw std::runtime_error("[0] fine"); return S_OK; }, 0x80040205u,
       L"[0] fine"},
      {"bracket without number", [] { throw std::runtime_error("[x] y"); return S_OK; }, 0x80040205u, L"[x] y"},
      {"description set",
       [] {
         // The number in brackets is 0xC0042335 as a signed 32-bit value. It replaces
         // kHrDescriptionSet as the result, and only the text behind the bracket remains as the
         // description.
         LeaveErrorObject(L"[-1073470667] Access denied.");
         throw kHrDescriptionSet;
         return S_OK;
       },
       0xC0042335u, L"Access denied."},
      {"server strings then description set",
       [] {
         // Prepares text and code together; the throw of kHrDescriptionSet then yields this server
         // code, with T1 filled into the message.
         EXPECT_TRUE(FormatServerErrorStrings(L"T1", static_cast<HRESULT>(0xC00423BAu)));
         throw kHrDescriptionSet;
         return S_OK;
       },
       0xC00423BAu, L"A correlation name \"T1\" is specified multiple times in the FROM clause."},
      {"success passes", [] { ThrowClientError(0); ThrowIfFailed(S_FALSE); return S_FALSE; }, 0x00000001u, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HRESULT hr = GuardComMethod(kClassIid, c.body);
    EXPECT_EQ(static_cast<uint32_t>(hr), c.result);
    std::wstring description;
    GUID guid{};
    bool set = TakeErrorDescription(description, &guid);
    ASSERT_EQ(set, c.description != nullptr);
    // Without an error object there is neither text nor GUID to compare.
    if (!set) continue;
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(guid, kClassIid);
  }
}

TEST_F(ComErrors, SetComErrorInfoUsesFallbackOnlyWithoutText) {
  // The given code is returned unchanged, so a caller can set the error and return in one
  // statement.
  EXPECT_EQ(SetComErrorInfo(static_cast<HRESULT>(0x80040301u), kClassIid, nullptr, SysAllocString(L"fallback")),
            static_cast<HRESULT>(0x80040301u));
  std::wstring description;
  ASSERT_TRUE(TakeErrorDescription(description));
  EXPECT_EQ(description, L"fallback");
  // An empty description counts as none, and the text belonging to the code goes before the
  // fallback.
  SetComErrorInfo(kHrBadResponse, kClassIid, SysAllocString(L""), SysAllocString(L"fallback"));
  ASSERT_TRUE(TakeErrorDescription(description));
  EXPECT_EQ(description, L"Received bad response from the server.");
  // A description that is not of the bracket form is used as it stands.
  EXPECT_EQ(SetComErrorInfo(kHrDescriptionSet, kClassIid, SysAllocString(L"[12 x"), nullptr), kHrDescriptionSet);
  ASSERT_TRUE(TakeErrorDescription(description));
  EXPECT_EQ(description, L"[12 x");
}

TEST_F(ComErrors, SourceIsTheProgIdRegisteredForTheGuid) {
  hv::test::ScopedRegistry registry;
  // Raises an error for iid and returns the source of the resulting error object, so the lookup
  // can be repeated before and after registration.
  auto sourceOf = [](REFIID iid) {
    SetComErrorInfo(kHrBadResponse, iid, nullptr, nullptr);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr;
    info->GetSource(&source);
    info->Release();
    return test::TakeBstr(source);
  };
  EXPECT_EQ(sourceOf(kClassIid), L"");  // nothing registered: no source
  HKEY key = nullptr;
  std::wstring sub = L"Software\\Classes\\CLSID\\" + hv::FormatGuid(kClassIid) + L"\\ProgID";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t progId[] = L"repoclient.Connection.1";
  // A null value name writes the key's default value, where a ProgID is kept. sizeof counts bytes
  // with the terminator, as REG_SZ data should.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId), sizeof progId);
  RegCloseKey(key);
  // The same GUID gave an empty source above, so that earlier miss must not have been remembered.
  EXPECT_EQ(sourceOf(kClassIid), L"repoclient.Connection.1");
}

}  // namespace
}  // namespace repoclient
