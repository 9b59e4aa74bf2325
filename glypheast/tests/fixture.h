// The fixture of the in-process tests: a private registry, a folder for
// pages and results, the scripted engine's log in it, and a process
// object.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hvtesting/error_text.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"
#include "ks_process.h"
#include "objbase.h"
#include "oleauto.h"

namespace glypheast::test {

using hv::test::ErrorText;

constexpr HRESULT H(uint32_t code) { return static_cast<HRESULT>(code); }

// Each test gets a fresh fixture, so registry, folder and log start anew. The environment
// variables belong to the whole process, so SetUp and TearDown both clear the engine's script.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = Path("engine.log");
    setenv("HV_SCRIPTED_ENGINE_LOG", log_.c_str(), 1);
    unsetenv("HV_SCRIPTED_ENGINE");
    CComObject<CKSProcess>* p = nullptr;
    ASSERT_EQ(CComObject<CKSProcess>::CreateInstance(&p), S_OK);
    // CreateInstance returns the object with no reference held. object_ takes the one that keeps
    // it alive, and process_ is a plain pointer to the same object.
    process_ = p;
    object_ = p;
  }
  void TearDown() override {
    unsetenv("HV_SCRIPTED_ENGINE_LOG");
    unsetenv("HV_SCRIPTED_ENGINE");
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // Widens byte by byte, which is right for ASCII.
  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  static bool Exists(const std::string& path) { return std::ifstream(path).good(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // One entry per log line, in call order; empty when there is no log yet.
  std::vector<std::string> EngineCalls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  HRESULT Put(const wchar_t* name, const VARIANT& value) {
    return process_->put_Properties(CComBSTR(name), value);
  }
  // On failure the variant comes back as the call left it, so tests of errors pass `hr`.
  CComVariant Get(const wchar_t* name, HRESULT* hr = nullptr) {
    CComVariant v;
    HRESULT r = process_->get_Properties(CComBSTR(name), &v);
    if (hr) *hr = r;
    return v;
  }

  hv::test::ScopedRegistry registry_;
  hv::test::TempDir dir_;
  std::string log_;
  CKSProcess* process_ = nullptr;
  // Declared last and so destroyed first, while the folder and the registry still exist.
  CComPtr<IKSProcess> object_;
};

}  // namespace glypheast::test
