#pragma once

// The product version and the headers that identify the application to the
// distribution servers.
//
// The raw version is settled during start-up, before anything reads it:
// first this package reads the project file from disk (a development
// checkout's project.json, found from the working directory), then the
// application's start-up applies the copy embedded in the executable, whose
// non-empty value wins (ApplyEmbedded).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::version {

inline constexpr std::string_view kDefaultVersion = "0.2.1-beta";

// The raw product version, e.g. "0.2.1-beta".
std::string Version();
// Replaces the raw product version (start-up only).
void Set(std::string version);

// The raw version without one leading "v", then one leading "V", cut before
// its first "-": "0.2.1-beta" -> "0.2.1".
std::string ProductVersion();
// "VelMora/" + ProductVersion().
std::string UserAgent();
// The product's web origin, sent as "Origin".
std::string WebOrigin();

// The three headers every request to the distribution servers carries, in
// this order: User-Agent, X-VelMora-Client ("desktop-app"), Origin.
std::vector<std::pair<std::string, std::string>> DistributionHeaders();

// "info"."productVersion" of a project file's text; empty when the text is not
// JSON of that shape or the value is empty or not a text.
std::string ProductVersionFromProjectFile(std::string_view json_text);

// The file name of the project file at the repository root.
inline constexpr std::string_view kProjectFileName = "project.json";

// The package's own start-up step: tries dir/project.json, dir/../project.json
// and dir/../../project.json in turn; the first non-empty version becomes the
// raw version. Nothing is reported. Runs once by itself at process start with
// the working directory; exposed for tests.
void LoadFromDisk(const std::filesystem::path& dir);

// The project file's bytes as the build embedded them.
std::string_view EmbeddedProjectFile();

// The application's start-up step: sets the raw version from the embedded copy
// when its version is not empty. ApplyProjectFile does the same for any text.
void ApplyEmbedded();
void ApplyProjectFile(std::string_view json_text);

}  // namespace velmora::version
