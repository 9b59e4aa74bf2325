// Where the server list finds the repository servers that announce
// themselves in the directory: service connection points with the
// product's keyword, read from the forest's global catalog.
//
// The directory service has no counterpart on this platform: the default
// provider answers E_FAIL ("no global catalog"), so the list names the
// local computer, as it does on a machine outside any directory.  Tests
// install a scripted provider.
//
// Thread safety: the provider is installed before lists are filled; a list
// keeps the provider it started with for the whole fill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "wintypes.h"

namespace repoclient {

// The product's keyword in its registry form (36 characters, no braces).
inline constexpr wchar_t kServicePointKeyword[] = L"6a3e2f1c-9b47-4d58-8c21-5f0e7d9a4b36";

// One search result row: the attributes of the object it names, or the
// failure that skips the row (distinguished name, opening the object or
// reading its attributes).
struct DirectoryServicePoint {
  HRESULT status = S_OK;
  std::wstring serviceClassName;
  std::wstring serviceDnsName;
  std::wstring serviceBindingInformation;
};

class DirectoryProvider {
 public:
  virtual ~DirectoryProvider() = default;
  // The rows of the search "keywords=<keyword>" over the global catalog.
  // E_FAIL: there is no global catalog; any other failure ends the search.
  virtual HRESULT SearchServicePoints(const std::wstring& keyword, std::vector<DirectoryServicePoint>& rows) = 0;
};

// Installs a provider for the process; null goes back to the default.
void SetDirectoryProvider(std::shared_ptr<DirectoryProvider> provider);
std::shared_ptr<DirectoryProvider> GetDirectoryProvider();

}  // namespace repoclient
