/*
 * Tests the COM base layer: per-thread initialisation counting, conversion of GUIDs to and from
 * text, ProgID lookup through an installable hook, and GUID creation. The conversions are checked
 * as round trips of kSample, and strings returned by the library are freed with the matching
 * function of their family.
 */
#include <gtest/gtest.h>

#include <thread>

#include "objbase.h"

namespace {
constexpr GUID kSample = hv::GuidLiteral("0123abcd-4567-89ef-0a1b-2c3d4e5f6071");

TEST(ComBase, InitialisationIsCountedPerThreadWithItsModel) {
  EXPECT_FALSE(hv::ComThreadInitialized(nullptr));
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // The refused call asks for the other threading model and is not counted: the two successful
  // calls above are balanced by exactly two CoUninitialize calls below.
  EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
  std::thread([] {
    EXPECT_FALSE(hv::ComThreadInitialized(nullptr));
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  DWORD model = 99;
  EXPECT_TRUE(hv::ComThreadInitialized(&model));
  EXPECT_EQ(model, DWORD(COINIT_MULTITHREADED));
  CoUninitialize();
  EXPECT_FALSE(hv::ComThreadInitialized(nullptr));
  CoUninitialize();  // one too many: ignored
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(ComBase, GuidTextsInBothFlavours) {
  wchar_t buf[39];
  // The text takes 32 digits, 4 hyphens and 2 braces, plus the terminator: 39 characters, so a
  // buffer of 38 yields 0.
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  ASSERT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_STREQ(buf, L"{0123abcd-4567-89ef-0a1b-2c3d4e5f6071}");
  LPOLESTR s = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &s), S_OK);
  CLSID back;
  EXPECT_EQ(CLSIDFromString(s, &back), S_OK);
  EXPECT_EQ(back, kSample);
  CoTaskMemFree(s);
  // This parser insists on braces, and a failure resets the output to CLSID_NULL. The Uuid
  // functions below want the form without braces.
  EXPECT_EQ(CLSIDFromString(L"0123abcd-4567-89ef-0a1b-2c3d4e5f6071", &back), CO_E_CLASSSTRING);
  EXPECT_EQ(back, CLSID_NULL);
  EXPECT_EQ(IIDFromString(L"{0123ABCD-4567-89EF-0A1B-2C3D4E5F6071}", &back), S_OK);
  EXPECT_EQ(back, kSample);
  RPC_WSTR r = nullptr;
  ASSERT_EQ(UuidToStringW(&kSample, &r), RPC_S_OK);
  EXPECT_STREQ(r, L"0123abcd-4567-89ef-0a1b-2c3d4e5f6071");
  UUID u;
  EXPECT_EQ(UuidFromStringW(r, &u), RPC_S_OK);
  EXPECT_EQ(u, kSample);
  RpcStringFreeW(&r);
  EXPECT_EQ(r, nullptr);
  wchar_t braced[] = L"{0123abcd-4567-89ef-0a1b-2c3d4e5f6071}";
  EXPECT_EQ(UuidFromStringW(braced, &u), RPC_S_INVALID_STRING_UUID);
}

TEST(ComBase, ProgIdsGoThroughTheInstalledResolver) {
  CLSID id;
  EXPECT_EQ(CLSIDFromString(L"zonebook.KSPage", &id), CO_E_CLASSSTRING);
  hv::SetProgIdResolver([](LPCOLESTR progId, CLSID* out) -> HRESULT {
    if (std::wstring_view(progId) != L"zonebook.KSPage") return REGDB_E_CLASSNOTREG;
    *out = kSample;
    return S_OK;
  });
  EXPECT_EQ(CLSIDFromString(L"zonebook.KSPage", &id), S_OK);
  EXPECT_EQ(id, kSample);
  // The resolver's own REGDB_E_CLASSNOTREG reaches the caller as CO_E_CLASSSTRING.
  EXPECT_EQ(CLSIDFromString(L"other.Thing", &id), CO_E_CLASSSTRING);
  // Removes the resolver so it is not left installed for tests that run later.
  hv::SetProgIdResolver(nullptr);
}

TEST(ComBase, CreatedGuidsAreVersionFourAndDistinct) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(UuidCreate(&b), RPC_S_OK);
  EXPECT_NE(a, b);
  // The top four bits of Data3 carry the version, and the top two bits of Data4[0] must be binary
  // 10, the variant.
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}
}  // namespace
