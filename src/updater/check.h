#pragma once

// The update check: asks the distribution servers for the release manifest
// and answers whether a newer application version is published, whether it
// must be installed, where this platform's package lies and which digest it
// must have. A successful answer is kept in the release cache.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"
#include "updater/release_info.h"

namespace velmora::updater {

// The product's public page listing its releases; the answer points there
// whenever no package or release page is known.
std::string ReleasesPageURL();

// Fetches the manifest (VELMORA_MANIFEST_URL, else the default URL with the
// fallback URL after it when the default cannot be reached), builds the
// answer, caches it and, when an update exists, recognises a package already
// downloaded for it. Errors:
//   "failed to create update request: %w"
//   "unable to reach update server (URL): %w"     (the last candidate's)
//   "update check received unexpected status code: %d"
//   "failed to read response body: %w"
//   "failed to parse manifest metadata: %w"
// A 404 answer is no error: a no-update record that is not cached.
Result<ReleaseInfoPtr> CheckForUpdates(std::string_view current_version);

// The answer for a decoded manifest (none allowed); no network, no cache.
ReleaseInfoPtr CheckManifestUpdate(const manifest::Manifest* m, std::string_view current_version);

// The release cache: the last answer a check stored, or null.
ReleaseInfoPtr GetCachedReleaseInfo();
void SetCachedReleaseInfo(ReleaseInfoPtr info);

// Test seam: the limit of one check exchange (6 s); zero restores it.
void SetCheckTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace velmora::updater
