// A fresh temporary directory for one test, removed with everything in it
// when the object goes away.
//
// Each directory is made with mkdtemp, mode 0700, so tests running in
// parallel processes never share one.
//
// Thread safety: one object per thread; distinct objects are independent.
#pragma once

#include <filesystem>
#include <string>

namespace hv::test {

class TempDir {
 public:
  // Makes "<base>/<prefix>-XXXXXX", base defaulting to $TMPDIR or /tmp.
  // Throws std::runtime_error when it cannot (a test cannot go on without
  // it).
  explicit TempDir(const std::string& prefix = "hv", const std::filesystem::path& base = {});
  ~TempDir();  // removes the directory tree; errors are ignored
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace hv::test
