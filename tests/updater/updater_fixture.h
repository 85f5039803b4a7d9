#pragma once

// Shared set-up of the updater's tests: a private application-data root, the
// manifest URLs pointed at test servers, and the process-wide update state
// (release cache, progress record) reset before and after every test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/sha256.h"
#include "manifest/manifest.h"
#include "paths/paths.h"
#include "support/free_port.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/download.h"
#include "updater/progress.h"

namespace velmora::updater {

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : data_env_("VELMORA_DATA_DIR", data_.path().string()),
        url_env_("VELMORA_MANIFEST_URL", std::nullopt) {
    ResetState();
  }
  ~UpdaterTest() override {
    ResetState();
    manifest::SetManifestURLsForTesting("", "");
    SetCheckTimeoutForTesting(std::chrono::milliseconds(0));
    SetDownloadTimeoutsForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  }

  static void ResetState() {
    SetCachedReleaseInfo(nullptr);
    updateProgressState(UpdateProgress{}, nullptr);
  }

  // A URL on which nothing listens.
  static std::string DeadURL() {
    return "http://127.0.0.1:" + std::to_string(velmora::testing::FreePort()) + "/manifest.json";
  }

  // A manifest whose "app" entry announces `version` with this platform's
  // package at package_url (no platform entry when package_url is empty).
  static std::string ManifestJSON(const std::string& version, const std::string& package_url,
                                  const std::string& sha256, bool mandatory = false,
                                  const std::string& min_version = "") {
    nlohmann::json app = {{"version", version},
                          {"name", ""},
                          {"mandatory", mandatory},
                          {"min_version", min_version},
                          {"url", "https://velmora.dev/release/" + version},
                          {"notes", "Notes."},
                          {"published_at", "2026-11-01T00:00:00Z"}};
    if (!package_url.empty()) {
      app["platforms"][manifest::CurrentPlatform()] = {{"url", package_url}, {"sha256", sha256}};
    }
    return nlohmann::json{{"version", 1}, {"app", app}, {"engines", nlohmann::json::object()}}
        .dump();
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string Sha256Of(const std::string& content, const velmora::testing::TempDir& dir) {
    std::string p = dir.Sub("digest-input");
    WriteFile(p, content);
    return downloader::FileSHA256Hex(p).value();
  }

  velmora::testing::TempDir data_;
  velmora::testing::ScopedEnv data_env_;
  velmora::testing::ScopedEnv url_env_;
};

}  // namespace velmora::updater
