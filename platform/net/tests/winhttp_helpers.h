// Small helpers for driving the WinHTTP layer in tests: owned handles and
// whole-reply reads.
#pragma once

#include <string>
#include <vector>

#include "winbase.h"
#include "winhttp.h"

namespace hv::net::testing {

inline DWORD LastError() { return GetLastError(); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  void Reset() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// A header query as text; std::nullopt-like empty result and the error in
// `error` when it fails.  Uses the size query first, as callers do.
inline std::wstring QueryText(HINTERNET request, DWORD level, LPCWSTR name = nullptr, DWORD* error = nullptr,
                              DWORD* index = nullptr) {
  DWORD size = 0;
  DWORD first = index ? *index : 0;
  if (WinHttpQueryHeaders(request, level, name, nullptr, &size, index) || LastError() != ERROR_INSUFFICIENT_BUFFER) {
    if (error) *error = LastError();
    return {};
  }
  if (index) *index = first;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  if (!WinHttpQueryHeaders(request, level, name, buffer.data(), &size, index)) {
    if (error) *error = LastError();
    return {};
  }
  if (error) *error = 0;
  return std::wstring(buffer.data(), size / sizeof(wchar_t));
}

inline DWORD QueryNumber(HINTERNET request, DWORD level) {
  DWORD value = 0, size = sizeof value;
  if (!WinHttpQueryHeaders(request, level | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &value, &size, nullptr)) return 0;
  return value;
}

// Reads the rest of the body; false (with what came so far) on an error.
inline bool ReadAll(HINTERNET request, std::string& body, DWORD* error = nullptr) {
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      if (error) *error = LastError();
      return false;
    }
    if (available == 0) return true;
    std::string block(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(request, block.data(), available, &read)) {
      if (error) *error = LastError();
      return false;
    }
    body.append(block.data(), read);
  }
}

}  // namespace hv::net::testing
