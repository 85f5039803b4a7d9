/*
 * Publishes the application object's methods to the page's bridge registry, each under its own
 * name. Most entries hand over the member and the object pointer as they are. Two wrap the call in
 * a lambda to shape the JSON the page receives: an empty instance list and a missing release both
 * become null.
 */
#include "app/bound_methods.h"

namespace velmora::app {

void RegisterBoundMethods(bridge::Registry& r, App& app) {
  // Every lambda captures this raw pointer, so the application object must outlive any call made
  // through the registry.
  App* a = &app;
  // Instances and engines.
  r.Add("ListInstances", [a]() -> Result<nlohmann::ordered_json> {
    auto list = a->ListInstances();
    // A manager or store failure reaches the page as an error, not as null, so the two stay
    // distinguishable.
    if (!list) return Fail(list.error());
    // No instances reads as null on the page, not as an empty list.
    if (list->empty()) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(*list);
  });
  r.Add("GetInstance", &App::GetInstance, a);
  r.Add("CreateInstance", &App::CreateInstance, a);
  r.Add("StartInstance", &App::StartInstance, a);
  r.Add("StopInstance", &App::StopInstance, a);
  r.Add("StartAll", &App::StartAll, a);
  r.Add("StopAll", &App::StopAll, a);
  r.Add("UpdateInstance", &App::UpdateInstance, a);
  r.Add("DeleteInstance", &App::DeleteInstance, a);
  r.Add("ConnectionDetails", &App::ConnectionDetails, a);
  r.Add("DownloadEngine", &App::DownloadEngine, a);
  r.Add("AvailableVersions", &App::AvailableVersions, a);
  r.Add("SuggestName", &App::SuggestName, a);
  r.Add("SuggestPort", &App::SuggestPort, a);
  r.Add("CheckPort", &App::CheckPort, a);
  r.Add("CheckPortForInstance", &App::CheckPortForInstance, a);
  r.Add("GetLogs", &App::GetLogs, a);
  r.Add("OpenDataDir", &App::OpenDataDir, a);
  r.Add("OpenTerminal", &App::OpenTerminal, a);
  r.Add("GetAppVersion", &App::GetAppVersion, a);
  r.Add("OpenURL", &App::OpenURL, a);
  // Settings.
  r.Add("GetLaunchOnLogin", &App::GetLaunchOnLogin, a);
  r.Add("SetLaunchOnLogin", &App::SetLaunchOnLogin, a);
  r.Add("GetOpenInMenuBar", &App::GetOpenInMenuBar, a);
  r.Add("SetOpenInMenuBar", &App::SetOpenInMenuBar, a);
  // Self-update.
  r.Add("CheckForUpdates", [a]() -> Result<nlohmann::ordered_json> {
    auto info = a->CheckForUpdates();
    if (!info) return Fail(info.error());
    // A successful check with a null release pointer becomes JSON null; otherwise the pointed-to
    // release is serialized.
    if (!*info) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(**info);
  });
  r.Add("DownloadUpdate", &App::DownloadUpdate, a);
  r.Add("GetUpdateProgress", &App::GetUpdateProgress, a);
  r.Add("InstallUpdate", &App::InstallUpdate, a);
  // Quitting.
  r.Add("Quit", &App::Quit, a);
  r.Add("ConfirmAndQuit", &App::ConfirmAndQuit, a);
  r.Add("MarkQuitting", &App::MarkQuitting, a);
  r.Add("IsQuitting", &App::IsQuitting, a);
  r.Add("NotifyMinimizedToTray", &App::NotifyMinimizedToTray, a);
}

}  // namespace velmora::app
