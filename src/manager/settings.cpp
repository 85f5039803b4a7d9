// The user's switches. Only the exact text "true" counts as on.

#include "manager/manager.h"

namespace velmora::manager {
namespace {

constexpr const char* kLaunchOnLogin = "launch_on_login";
constexpr const char* kOpenInMenuBar = "open_in_menu_bar";
constexpr const char* kHasShownTrayHint = "has_shown_tray_hint";

const char* Text(bool on) { return on ? "true" : "false"; }

}  // namespace

bool Manager::GetLaunchOnLogin() {
  // The start-at-login file is the answer; the stored choice only stands in
  // when the file's location cannot be determined.
  auto enabled = autostart_->IsEnabled();
  if (enabled) return *enabled;
  return store_->GetSetting(kLaunchOnLogin, "false") == "true";
}

Status Manager::SetLaunchOnLogin(bool on) {
  Status done = on ? autostart_->Enable() : autostart_->Disable();
  if (!done) return Fail(Wrap("configure autostart: ", done.error()));
  return store_->SetSetting(kLaunchOnLogin, Text(on));
}

bool Manager::GetOpenInMenuBar() { return store_->GetSetting(kOpenInMenuBar, "true") == "true"; }

Status Manager::SetOpenInMenuBar(bool on) { return store_->SetSetting(kOpenInMenuBar, Text(on)); }

bool Manager::HasShownTrayHint() {
  return store_->GetSetting(kHasShownTrayHint, "false") == "true";
}

Status Manager::SetShownTrayHint(bool on) {
  return store_->SetSetting(kHasShownTrayHint, Text(on));
}

}  // namespace velmora::manager
