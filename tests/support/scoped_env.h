#pragma once

// Sets or unsets one environment variable for the life of the object and
// restores the earlier state (value or absence) afterwards.
//
//   velmora::testing::ScopedEnv data("VELMORA_DATA_DIR", dir);      // set
//   velmora::testing::ScopedEnv url("VELMORA_MANIFEST_URL", std::nullopt);  // unset

#include <optional>
#include <string>

namespace velmora::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace velmora::testing
