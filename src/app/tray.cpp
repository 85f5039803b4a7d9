/*
 * Connects the App to its optional Tray and implements the status-bar menu actions. setupTray
 * publishes the App as the process-wide instance before it checks for a tray, and quitTray clears
 * it, so the action functions below find an App only between those two calls. Each action fetches
 * that instance and returns quietly when none is set. Start, stop and confirm-quit hand their work
 * to RunInBackground; the other actions call the App directly.
 */
#include "app/app.h"
#include "app/tray_actions.h"

namespace velmora::app {

void App::setupTray() {
  setGlobalApp(shared_from_this());
  if (!options_.tray) return;
  // Icon bytes are passed only when both the pointer and the length are set; otherwise Init gets
  // nullptr and 0 and shows the text label.
  if (options_.icon != nullptr && options_.icon_length > 0) {
    options_.tray->Init(options_.icon, options_.icon_length);
  } else {
    options_.tray->Init(nullptr, 0);
  }
}

void App::setTrayVisible(bool on) {
  if (options_.tray) options_.tray->SetVisible(on ? 1 : 0);
}

void App::quitTray() {
  if (options_.tray) options_.tray->Cleanup();
  setGlobalApp(nullptr);
}

bool App::showTrayNotification(const std::string& title, const std::string& body) {
  if (!options_.tray) return false;
  // A notification counts as shown only when the tray reports 1 (queued); without a tray the
  // result is false.
  return options_.tray->ShowNotification(title.c_str(), body.c_str()) == 1;
}

void App::wakeRunloop() {
  if (options_.tray) options_.tray->WakeRunloop();
}

bool App::trayHostRegistered() { return options_.tray && options_.tray->HostRegistered(); }

void showVelmoraWindow() {
  auto app = getGlobalApp();
  if (!app) return;
  if (Shell* shell = app->ShellCtx(); shell != nullptr) {
    shell->ShowWindow();
    shell->RestoreWindow();
  }
}

void startAllVelmoraInstances() {
  auto app = getGlobalApp();
  if (!app) return;
  App* a = app.get();
  a->RunInBackground([a] { (void)a->StartAll(); });
}

void stopAllVelmoraInstances() {
  auto app = getGlobalApp();
  if (!app) return;
  App* a = app.get();
  a->RunInBackground([a] { (void)a->StopAll(); });
}

void quitVelmora() {
  if (auto app = getGlobalApp()) app->Quit();
}

void confirmAndQuitVelmora() {
  auto app = getGlobalApp();
  if (!app) return;
  App* a = app.get();
  a->RunInBackground([a] { a->ConfirmAndQuit(); });
}

void markVelmoraQuitting() {
  if (auto app = getGlobalApp()) app->MarkQuitting();
}

int isVelmoraQuitting() {
  auto app = getGlobalApp();
  return app && app->IsQuitting() ? 1 : 0;
}

}  // namespace velmora::app
