#pragma once

// What the status-bar menu and a terminate request do, through the
// process-wide application object; each does nothing when there is none.

namespace velmora::app {

void showVelmoraWindow();
void startAllVelmoraInstances();  // in the background; the result is ignored
void stopAllVelmoraInstances();   // in the background; the result is ignored
void quitVelmora();
void confirmAndQuitVelmora();  // in the background
void markVelmoraQuitting();
int isVelmoraQuitting();

}  // namespace velmora::app
