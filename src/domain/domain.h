#pragma once

// The records that cross between the store, the manager, the engine adapters,
// the application object and the front end.

#include "domain/connection_details.h"  // IWYU pragma: export
#include "domain/download_progress.h"   // IWYU pragma: export
#include "domain/instance.h"            // IWYU pragma: export
#include "domain/shutdown_result.h"     // IWYU pragma: export
#include "domain/timestamp.h"           // IWYU pragma: export
#include "domain/types.h"               // IWYU pragma: export
