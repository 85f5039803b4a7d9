#pragma once

// The release manifest: one JSON document listing every engine version the
// application can install (one archive per platform) and the application's
// own latest release. A decoded Manifest is a plain value, never changed after
// it is returned; any number of tasks may read one at once.
//
// Reading is forgiving in the ways a remote document needs: a missing key
// leaves its field empty, a JSON null in place of an engine, a version entry
// or a platform entry counts as absent, an engine key other than the four the
// application knows is left out, and a version entry whose text is not a safe
// folder name (IsSafeVersionText) is dropped. A document nested deeper than
// kMaxJsonDepth (base/json_depth.h) is refused.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::manifest {

// One installer package of the application.
struct AppPlatformEntry {
  std::string url;
  std::string sha256;  // optional in the document
  friend bool operator==(const AppPlatformEntry&, const AppPlatformEntry&) = default;
};

// The application's latest release ("app"), read by the update check.
struct AppUpdateInfo {
  std::string version;
  std::string name;
  bool mandatory = false;
  std::string min_version;
  std::string url;
  std::string notes;
  std::string published_at;
  std::map<std::string, AppPlatformEntry> platforms;  // by platform key
  friend bool operator==(const AppUpdateInfo&, const AppUpdateInfo&) = default;
};

// One prebuilt engine archive.
struct PlatformEntry {
  std::string url;
  std::string sha256;
  std::string bin_subpath;  // carried, not acted on
  std::string lib_subpath;  // carried, not acted on
  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct VersionEntry {
  std::string version;                             // names install folders
  std::map<std::string, PlatformEntry> platforms;  // by platform key
  friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

struct EngineManifest {
  std::vector<VersionEntry> versions;  // newest first
  friend bool operator==(const EngineManifest&, const EngineManifest&) = default;
};

struct Manifest {
  std::int64_t schema_version = 0;  // "version"
  std::string updated_at;
  std::optional<AppUpdateInfo> app;
  std::map<std::string, EngineManifest> engines;  // by engine key

  // The versions of an engine offered on this platform, in the document's
  // order; every listed version when none has an archive for this platform;
  // empty when the engine is unknown.
  std::vector<std::string> AvailableVersions(std::string_view engine) const;

  // The archive of one engine version for this platform (exact version match).
  // Errors: "engine %q not found in manifest",
  // "engine %s: version %q not found in manifest",
  // "engine %s v%s: no entry for platform %q".
  Result<PlatformEntry> LookupPlatformEntry(std::string_view engine,
                                            std::string_view version) const;

  // The same two answers for a given platform key instead of this system's.
  // A "windows-arm64" key falls back to the "windows-amd64" archive.
  std::vector<std::string> AvailableVersionsFor(std::string_view engine,
                                                std::string_view platform) const;
  Result<PlatformEntry> LookupPlatformEntryFor(std::string_view engine, std::string_view version,
                                               std::string_view platform) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The platform key of the running system, from the OS and processor found at
// run time: "linux-amd64", "linux-arm64", "darwin-arm64", ...
std::string CurrentPlatform();
// The key for an operating-system name and processor name as uname(2)
// reports them ("Linux", "x86_64" -> "linux-amd64").
std::string PlatformKey(std::string_view sysname, std::string_view machine);

// The longest version text taken, in characters. Real versions ("11.4.12",
// "16.4-1.pgdg120+1") are far shorter; the engine's folder name built from
// one stays well inside a file name's 255 bytes.
inline constexpr size_t kMaxVersionLength = 64;

// True when a version text can safely become part of a folder name: only
// ASCII letters, digits, '.', '_', '+' and '-', not empty, neither "." nor
// "..", and at most kMaxVersionLength characters.
bool IsSafeVersionText(std::string_view version);

// Decodes a manifest document (the first JSON value of the text; anything
// after it is ignored). The error is the JSON reader's message, or "JSON
// nested deeper than 64 levels", without context.
Result<Manifest> Parse(std::string_view text);

// The largest manifest body read, counted after any content coding is
// undone: a small compressed body may inflate without bound.
inline constexpr size_t kMaxManifestBytes = size_t{8} << 20;

// Appends one received piece of a manifest body; fails with "manifest larger
// than 8 MiB" (and appends nothing) once the body would pass kMaxManifestBytes.
Status AppendManifestPiece(std::string& body, std::string_view piece);

// VELMORA_MANIFEST_URL when set and not empty, else the default URL.
std::string GetManifestURL();

// The remote document: GetManifestURL(), and the fallback URL once when that
// URL is the default one and failed. Error: "manifest fetch: " + the first
// attempt's error.
Result<Manifest> Fetch();

// One GET of one URL (5 s for the whole exchange). Errors:
// "failed to create request: %w", "request failed: %w",
// "unexpected status %d", "manifest larger than 8 MiB", "parse: %w".
Result<Manifest> FetchFromURL(const std::string& url);

// The copy built into the executable; an empty manifest if it cannot be parsed.
Manifest Default();

// Fetch() when it succeeds with at least one engine, else Default().
Manifest Load();

// Load().AvailableVersions(engine).
std::vector<std::string> EngineVersions(std::string_view engine);

// Test seams. The default and fallback URLs come from the build settings;
// tests point them at a local server. An empty text restores the built-in
// value. The time-out seam shortens the 5 s limit of one exchange.
std::string DefaultManifestURL();
std::string FallbackManifestURL();
void SetManifestURLsForTesting(std::string default_url, std::string fallback_url);
void SetFetchTimeoutForTesting(std::chrono::milliseconds timeout);  // zero restores 5 s

}  // namespace velmora::manifest
