/*
 * Provides the production UpdateService by forwarding each call to the updater's free functions,
 * so the application object can take a test double through the same interface.
 */
#include "app/update_service.h"

#include "updater/check.h"

namespace velmora::app {
namespace {

class RealUpdater : public UpdateService {
 public:
  Result<updater::ReleaseInfoPtr> CheckForUpdates(std::string_view current_version) override {
    return updater::CheckForUpdates(current_version);
  }
  std::optional<Progress> CheckDownloadedPackage(const updater::ReleaseInfoPtr& release) override {
    return updater::CheckDownloadedPackage(release);
  }
  void DownloadUpdate(std::string_view current_version,
                      const updater::ProgressCallback& callback) override {
    (void)updater::DownloadUpdate(current_version, callback);
  }
  Progress GetCurrentProgress() override { return updater::GetCurrentProgress(); }
  updater::ReleaseInfoPtr GetCachedReleaseInfo() override {
    return updater::GetCachedReleaseInfo();
  }
  Status FindReadyPackage() override {
    // Only success or failure of the search is passed on; the found package itself is dropped, so
    // callers learn whether one is ready but not which.
    auto ready = updater::FindReadyPackage();
    if (!ready) return Fail(ready.error());
    return Ok();
  }
  Status ApplyUpdate() override { return updater::ApplyUpdate(); }
};

}  // namespace

std::shared_ptr<UpdateService> RealUpdateService() { return std::make_shared<RealUpdater>(); }

}  // namespace velmora::app
