// The map every repository list is built through: repository name to
// repository object, ordered by the C run time's case-insensitive wide
// comparison, one entry per name (an insertion of a name present in other
// letter case keeps the present entry).
#pragma once

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "atlbase.h"

namespace repoclient {

struct WCaseInsensitiveComparer {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return wcscasecmp(a.c_str(), b.c_str()) < 0; }
};

using RepositoryNameMap = std::map<std::wstring, CComPtr<IDispatch>, WCaseInsensitiveComparer>;

inline std::vector<CComPtr<IDispatch>> MapValues(const RepositoryNameMap& map) {
  std::vector<CComPtr<IDispatch>> values;
  values.reserve(map.size());
  for (const auto& entry : map) values.push_back(entry.second);
  return values;
}

}  // namespace repoclient
