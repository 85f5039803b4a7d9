#pragma once

// The updater as the application object uses it; tests replace it.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/progress.h"
#include "updater/release_info.h"

namespace velmora::app {

class UpdateService {
 public:
  using ReleaseInfo = updater::ReleaseInfo;
  using Progress = updater::UpdateProgress;

  virtual ~UpdateService() = default;
  virtual Result<updater::ReleaseInfoPtr> CheckForUpdates(std::string_view current_version) = 0;
  virtual std::optional<Progress> CheckDownloadedPackage(
      const updater::ReleaseInfoPtr& release) = 0;
  virtual void DownloadUpdate(std::string_view current_version,
                              const updater::ProgressCallback& callback) = 0;
  virtual Progress GetCurrentProgress() = 0;
  virtual updater::ReleaseInfoPtr GetCachedReleaseInfo() = 0;
  // Fails when no verified package is ready; nothing is started then.
  virtual Status FindReadyPackage() = 0;
  virtual Status ApplyUpdate() = 0;
};

std::shared_ptr<UpdateService> RealUpdateService();

}  // namespace velmora::app
