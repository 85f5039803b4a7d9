#pragma once

// PostgreSQL, MariaDB and MySQL will not run as the superuser: their tools
// stop with a message in a log, after an initialisation that gets nowhere or a
// health wait that runs out. Asking up front turns that into an answer the
// user sees at once.

#include <string_view>

#include "base/error.h"

namespace velmora::engines {

// "PostgreSQL cannot run as root: start Velmora from an ordinary account"
// (and the same for MariaDB and MySQL) when `effective_uid` is 0 and `engine`
// is one of those keys; Ok for any other engine or user.
Status RefuseRoot(std::string_view engine, unsigned effective_uid);

}  // namespace velmora::engines
