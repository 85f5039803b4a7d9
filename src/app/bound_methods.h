#pragma once

#include "app/app.h"
#include "bridge/registry.h"

namespace velmora::app {

// Registers the application object's 34 exported methods under their names.
void RegisterBoundMethods(bridge::Registry& registry, App& app);

}  // namespace velmora::app
