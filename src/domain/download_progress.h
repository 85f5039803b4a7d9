#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/types.h"

namespace velmora::domain {

// One progress report of an engine download or of an instance's set-up: the
// payload of "download:progress".
struct DownloadProgress {
  EngineType engine;
  std::string version;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_total = 0;  // 0 when unknown
  double percent = 0;            // 0 to 100
  std::string phase;             // "downloading", "verifying", "extracting" or "initializing"
  std::string message;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// "percent" is written as an integer when it has no fraction (100, not 100.0).
void to_json(nlohmann::ordered_json& j, const DownloadProgress& v);
void from_json(const nlohmann::ordered_json& j, DownloadProgress& v);

}  // namespace velmora::domain
