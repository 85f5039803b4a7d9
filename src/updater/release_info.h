#pragma once

// The answer of one update check. A record, once built, is never changed: the
// release cache and every reader share it through a shared_ptr to const.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::updater {

struct ReleaseInfo {
  bool has_update = false;
  bool mandatory = false;       // only ever true together with has_update
  std::string current_version;  // cleaned
  std::string latest_version;   // cleaned
  std::string min_version;      // trimmed, otherwise as the manifest writes it
  std::string release_url;      // this platform's package, else a release page
  std::string release_name;
  std::string release_notes;
  std::string published_at;
  std::string sha256;  // digest of the package at release_url; empty when unknown
};

using ReleaseInfoPtr = std::shared_ptr<const ReleaseInfo>;

// JSON with the keys in record order; "min_version" and "sha256" are left out
// when empty.
void to_json(nlohmann::ordered_json& j, const ReleaseInfo& r);
void to_json(nlohmann::json& j, const ReleaseInfo& r);

}  // namespace velmora::updater
