// Test support of the kernel layer's tests: a private temporary directory
// per test, which also serves as the test's runtime directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "windows.h"

namespace kerneltest {

// Makes a fresh mode-0700 directory, points HV_RUNTIME_DIR at it and
// removes it again at the end of the test.
class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hvk-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
    setenv("HV_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~ScopedRuntimeDir() {
    unsetenv("HV_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::wstring wpath() const { return std::filesystem::path(path_).wstring(); }

 private:
  std::string path_;
};

// Closes a handle at the end of a scope.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

}  // namespace kerneltest
