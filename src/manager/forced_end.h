#pragma once

// How the manager words a server it had to end by force, and joins the
// failures of calls that act on many instances.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::manager {

// Why a server was ended by force: it did no work for `idle`. Caused by
// kEndedByForce (manager.h).
Error ForcedEnd(std::chrono::milliseconds idle);

// The texts joined by "; ".
std::string JoinTexts(const std::vector<std::string>& texts);

}  // namespace velmora::manager
