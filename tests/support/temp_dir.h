#pragma once

// A fresh temporary folder, removed with everything in it when the object
// goes. It lies under $VELMORA_TEST_TMP (set by ctest to the build's
// test-tmp folder) when that is set, else under /tmp.

#include <filesystem>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a text.
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
