/*
 * Holds the process-wide progress record behind a shared mutex and turns records and release info
 * into JSON. Readers take a shared lock and get a copy of the record; updateProgressState replaces
 * it under an exclusive lock.
 */
#include "updater/progress.h"

#include <mutex>
#include <shared_mutex>

#include "updater/release_info.h"

namespace velmora::updater {
namespace {

std::shared_mutex progress_mu;
// A function-local static, so the record is built on first use whatever the order of static
// initialisation.
UpdateProgress& Current() {
  static UpdateProgress current;
  return current;
}

template <typename Json>
void ProgressToJson(Json& j, const UpdateProgress& p) {
  j = Json::object();
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percent"] = p.percent;
  // Empty error, target file and version are left out of the JSON rather than written as empty
  // strings.
  if (!p.error.empty()) j["error"] = p.error;
  if (!p.target_file.empty()) j["target_file"] = p.target_file;
  if (!p.version.empty()) j["version"] = p.version;
}

template <typename Json>
void ReleaseToJson(Json& j, const ReleaseInfo& r) {
  j = Json::object();
  j["has_update"] = r.has_update;
  j["mandatory"] = r.mandatory;
  j["current_version"] = r.current_version;
  j["latest_version"] = r.latest_version;
  if (!r.min_version.empty()) j["min_version"] = r.min_version;
  j["release_url"] = r.release_url;
  j["release_name"] = r.release_name;
  j["release_notes"] = r.release_notes;
  j["published_at"] = r.published_at;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const UpdateProgress& p) { ProgressToJson(j, p); }
void to_json(nlohmann::json& j, const UpdateProgress& p) { ProgressToJson(j, p); }
void to_json(nlohmann::ordered_json& j, const ReleaseInfo& r) { ReleaseToJson(j, r); }
void to_json(nlohmann::json& j, const ReleaseInfo& r) { ReleaseToJson(j, r); }

UpdateProgress GetCurrentProgress() {
  std::shared_lock lock(progress_mu);
  return Current();
}

void updateProgressState(const UpdateProgress& p, const ProgressCallback& callback) {
  {
    std::unique_lock lock(progress_mu);
    Current() = p;
  }
  // Runs after the lock is released, so a callback may call GetCurrentProgress; a null callback,
  // as ApplyUpdate passes, is skipped.
  if (callback) callback(p);
}

}  // namespace velmora::updater
