// Error objects: fields round-trip, and the error slot is per thread and
// emptied by GetErrorInfo.
#include <gtest/gtest.h>

#include <thread>

#include "oleauto.h"

namespace {
constexpr GUID kIface = hv::GuidLiteral("11112222-3333-4444-5555-666677778888");

IErrorInfo* MakeError(const wchar_t* description) {
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetGUID(kIface);
  create->SetSource(const_cast<LPOLESTR>(L"repoclient.Test"));
  create->SetDescription(const_cast<LPOLESTR>(description));
  create->SetHelpContext(17);
  IErrorInfo* info = nullptr;
  EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  return info;
}

TEST(ErrorInfo, FieldsRoundTripAndUnsetTextsAreNull) {
  IErrorInfo* info = MakeError(L"it failed");
  GUID g;
  BSTR source = nullptr, description = nullptr, help = reinterpret_cast<BSTR>(1);
  DWORD context = 0;
  info->GetGUID(&g);
  info->GetSource(&source);
  info->GetDescription(&description);
  info->GetHelpFile(&help);
  info->GetHelpContext(&context);
  EXPECT_EQ(g, kIface);
  EXPECT_EQ(hv::BstrView(source), L"repoclient.Test");
  EXPECT_EQ(hv::BstrView(description), L"it failed");
  EXPECT_EQ(help, nullptr);
  EXPECT_EQ(context, 17u);
  // One object: both interfaces lead to the same IUnknown.
  IUnknown *u1 = nullptr, *u2 = nullptr;
  ICreateErrorInfo* create = nullptr;
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
  info->QueryInterface(IID_ICreateErrorInfo, reinterpret_cast<void**>(&create));
  create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
  EXPECT_EQ(u1, u2);
  u1->Release();
  u2->Release();
  create->Release();
  SysFreeString(source);
  SysFreeString(description);
  EXPECT_EQ(info->Release(), 0u);
}

TEST(ErrorInfo, GetTakesTheObjectOffTheThread) {
  IErrorInfo* info = MakeError(L"once");
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();  // the thread holds its own reference
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, info);
  IErrorInfo* again = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
  EXPECT_EQ(again, nullptr);
  // Setting null clears; setting replaces (the old object is released).
  SetErrorInfo(0, got);
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
  EXPECT_EQ(got->Release(), 0u);
  EXPECT_EQ(SetErrorInfo(1, nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwnSlot) {
  IErrorInfo* mine = MakeError(L"main");
  SetErrorInfo(0, mine);
  IErrorInfo* seenByOther = reinterpret_cast<IErrorInfo*>(1);
  IErrorInfo* passed = nullptr;
  std::thread t([&] {
    GetErrorInfo(0, &seenByOther);  // nothing here: the main thread's is not visible
    IErrorInfo* theirs = MakeError(L"worker");
    SetErrorInfo(0, theirs);
    theirs->Release();
    GetErrorInfo(0, &passed);  // handed to the main thread with its reference
  });
  t.join();
  EXPECT_EQ(seenByOther, nullptr);
  ASSERT_NE(passed, nullptr);
  BSTR d = nullptr;
  passed->GetDescription(&d);
  EXPECT_EQ(hv::BstrView(d), L"worker");
  SysFreeString(d);
  passed->Release();
  IErrorInfo* got = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, mine);
  got->Release();
  mine->Release();
}

TEST(ErrorInfo, ThreadEndReleasesAnObjectLeftBehind) {
  IErrorInfo* info = MakeError(L"left");
  std::thread t([&] { SetErrorInfo(0, info); });
  t.join();
  EXPECT_EQ(info->Release(), 0u);  // the ended thread's reference is gone
}
}  // namespace
