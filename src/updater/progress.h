#pragma once

// The one process-wide self-update progress record, and its publication.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::updater {

// "idle", "downloading", "verifying", "ready", "error" or "installing".
using UpdatePhase = std::string;

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kPhaseInstalling = "installing";

struct UpdateProgress {
  UpdatePhase phase{kPhaseIdle};
  int64_t downloaded = 0;   // bytes written so far, bytes kept from earlier included
  int64_t total = 0;        // expected size; 0 when not declared
  double percent = 0;       // 0 to 100
  std::string error;        // for the user; omitted from JSON when empty
  std::string target_file;  // final path of the package; omitted when empty
  std::string version;      // the release's version; omitted when empty

  bool operator==(const UpdateProgress&) const = default;
};

void to_json(nlohmann::ordered_json& j, const UpdateProgress& p);
void to_json(nlohmann::json& j, const UpdateProgress& p);

// Receives every record a download publishes; runs on the downloading task.
using ProgressCallback = std::function<void(const UpdateProgress&)>;

// A copy of the current record.
UpdateProgress GetCurrentProgress();

// Replaces the record, then hands it to the callback (when there is one)
// outside the lock.
void updateProgressState(const UpdateProgress& p, const ProgressCallback& callback);

}  // namespace velmora::updater
