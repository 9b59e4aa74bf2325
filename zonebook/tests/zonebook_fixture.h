// The tests' view of the library: a private registry with libzonebook.so
// registered, objects made by ProgID as callers make them, and memory
// streams with their bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "atlbase.h"
#include "hvcommon/memory_stream.h"
#include "hvtesting/scoped_registry.h"
#include "ksinterfaces.h"
#include "objbase.h"
#include "ole2.h"
#include "winbase.h"
#include "zonebook.h"

namespace zonebook_test {

using Bytes = std::string;

class Zonebook : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = ZONEBOOK_MODULE;
    module_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module_, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  template <class I>
  CComPtr<I> Make(const wchar_t* prog_id) {
    CComPtr<I> p;
    EXPECT_EQ(p.CoCreateInstance(prog_id, nullptr, CLSCTX_ALL), S_OK) << "ProgID";
    return p;
  }

  static CComPtr<IStream> NewStream(const Bytes& bytes = {}) { return hv::common::MemoryStream(bytes); }
  static Bytes AllBytes(IStream* s) { return hv::common::StreamBytes(s); }
  // The object's form as Save writes it.
  static Bytes Saved(IUnknown* object) {
    CComQIPtr<IPersistStreamInit> p(object);
    CComPtr<IStream> s = NewStream();
    EXPECT_EQ(p->Save(s, TRUE), S_OK);
    return AllBytes(s);
  }
  static HRESULT LoadInto(IUnknown* object, const Bytes& bytes) {
    CComQIPtr<IPersistStreamInit> p(object);
    CComPtr<IStream> s = NewStream(bytes);
    return p->Load(s);
  }

  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

// Little-endian pieces of the stream forms.
inline Bytes U32(uint32_t v) { return Bytes{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline Bytes U16(uint16_t v) { return Bytes{char(v), char(v >> 8)}; }
inline Bytes Str(const std::u16string& s) {
  Bytes b = U32(static_cast<uint32_t>(s.size() * 2 + 2));
  for (char16_t c : s) b += U16(c);
  return b + U16(0);
}
inline Bytes NullStr() { return U32(0); }
Bytes Guid(const GUID& g);

inline std::wstring TextOf(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// The description of the thread's error information (empty without one).
std::wstring ErrorDescription();

}  // namespace zonebook_test
