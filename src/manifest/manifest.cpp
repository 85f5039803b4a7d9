/*
 * Turns manifest JSON into Manifest, VersionEntry and PlatformEntry values and answers which
 * versions and archives suit a platform. Parse bounds the nesting depth, reads the first JSON
 * value and hands it to Decode, whose readers throw a DecodeError naming the dotted path of a
 * wrongly typed value; Parse turns that into a failed Result. Null values are skipped, engines the
 * application does not know and version texts unfit for folder names are left out. Default parses
 * a copy linked into the program. Lookups key platforms as "os-arch" from uname, with
 * windows-arm64 taking a windows-amd64 archive when it has none of its own.
 */
#include "manifest/manifest.h"

#include <sys/utsname.h>

#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/quote.h"
#include "domain/types.h"

// Bounds of a byte array linked into the program: end points one past the last byte, so the
// difference of the two is its length.
extern "C" const unsigned char velmora_embedded_manifest[];
extern "C" const unsigned char velmora_embedded_manifest_end[];

namespace velmora::manifest {
namespace {

using Json = nlohmann::json;

// A decoding failure with the place in the document where it happened.
struct DecodeError {
  std::string text;
};

// Every numeric kind, whether signed, unsigned or floating, falls to the default and is reported
// as "number".
const char* KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

[[noreturn]] void Mismatch(const Json& j, const std::string& where, const char* want) {
  // Numbers are shown with their value: 3.5 found at manifest.updated_at gives "json: cannot
  // unmarshal number 3.5 into manifest.updated_at of type string".
  const std::string kind = j.is_number() ? "number " + j.dump() : KindOf(j);
  throw DecodeError{fmt::format("json: cannot unmarshal {} into {} of type {}", kind, where, want)};
}

// Each reader leaves its field as it is when the key is missing or null.
void ReadText(const Json& obj, const char* key, const std::string& where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) Mismatch(*it, where + "." + key, "string");
  out = it->get<std::string>();
}

void ReadBool(const Json& obj, const char* key, const std::string& where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) Mismatch(*it, where + "." + key, "bool");
  out = it->get<bool>();
}

void ReadInt(const Json& obj, const char* key, const std::string& where, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // Unsigned values here are those beyond int64's range.
  const bool fits = it->is_number_integer() &&
                    !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX);
  if (!fits) Mismatch(*it, where + "." + key, "int64");
  out = it->get<std::int64_t>();
}

// The object under key, or nullptr when missing or null.
const Json* Child(const Json& obj, const char* key, const std::string& where, Json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // An object is reported as "map" and an array as "list"; a key whose value has the wrong kind
  // fails the whole decode.
  if (it->type() != want) {
    Mismatch(*it, where + "." + key, want == Json::value_t::object ? "map" : "list");
  }
  return &*it;
}

void RequireObject(const Json& j, const std::string& where, const char* type) {
  if (!j.is_object()) Mismatch(j, where, type);
}

PlatformEntry DecodePlatformEntry(const Json& j, const std::string& where) {
  RequireObject(j, where, "PlatformEntry");
  // Keys missing from the object leave their fields empty.
  PlatformEntry e;
  ReadText(j, "url", where, e.url);
  ReadText(j, "sha256", where, e.sha256);
  ReadText(j, "bin_subpath", where, e.bin_subpath);
  ReadText(j, "lib_subpath", where, e.lib_subpath);
  return e;
}

VersionEntry DecodeVersionEntry(const Json& j, const std::string& where) {
  RequireObject(j, where, "VersionEntry");
  VersionEntry v;
  ReadText(j, "version", where, v.version);
  if (const Json* platforms = Child(j, "platforms", where, Json::value_t::object)) {
    for (const auto& [key, value] : platforms->items()) {
      // A null platform is skipped, not an error.
      if (value.is_null()) continue;
      v.platforms[key] = DecodePlatformEntry(value, where + ".platforms." + key);
    }
  }
  return v;
}

EngineManifest DecodeEngine(const Json& j, const std::string& where) {
  RequireObject(j, where, "EngineManifest");
  EngineManifest e;
  if (const Json* versions = Child(j, "versions", where, Json::value_t::array)) {
    std::size_t i = 0;
    for (const auto& value : *versions) {
      // The index is counted before the null check, so the path of each version matches its
      // position in the document even after skipped entries.
      const std::string at = fmt::format("{}.versions[{}]", where, i++);
      if (value.is_null()) continue;
      VersionEntry v = DecodeVersionEntry(value, at);
      // Versions become folder names; a text that could leave the engines
      // folder is not offered at all.
      if (!IsSafeVersionText(v.version)) continue;
      e.versions.push_back(std::move(v));
    }
  }
  return e;
}

AppUpdateInfo DecodeApp(const Json& j, const std::string& where) {
  RequireObject(j, where, "AppUpdateInfo");
  AppUpdateInfo a;
  ReadText(j, "version", where, a.version);
  ReadText(j, "name", where, a.name);
  ReadBool(j, "mandatory", where, a.mandatory);
  ReadText(j, "min_version", where, a.min_version);
  ReadText(j, "url", where, a.url);
  ReadText(j, "notes", where, a.notes);
  ReadText(j, "published_at", where, a.published_at);
  if (const Json* platforms = Child(j, "platforms", where, Json::value_t::object)) {
    for (const auto& [key, value] : platforms->items()) {
      if (value.is_null()) continue;
      const std::string at = where + ".platforms." + key;
      RequireObject(value, at, "AppPlatformEntry");
      AppPlatformEntry e;
      ReadText(value, "url", at, e.url);
      ReadText(value, "sha256", at, e.sha256);
      a.platforms[key] = std::move(e);
    }
  }
  return a;
}

Manifest Decode(const Json& doc) {
  Manifest m;
  // A document that is just null decodes to an empty Manifest, which Load then replaces with the
  // embedded copy, as it has no engines.
  if (doc.is_null()) return m;
  const std::string where = "manifest";
  RequireObject(doc, where, "Manifest");
  ReadInt(doc, "version", where, m.schema_version);
  ReadText(doc, "updated_at", where, m.updated_at);
  // Without an app object, m.app keeps its default value.
  if (auto it = doc.find("app"); it != doc.end() && !it->is_null()) {
    m.app = DecodeApp(*it, where + ".app");
  }
  if (const Json* engines = Child(doc, "engines", where, Json::value_t::object)) {
    for (const auto& [key, value] : engines->items()) {
      // Engine keys name install folders. A key the application does not
      // know is left out, so a document that adds an engine still serves
      // the ones we have.
      if (value.is_null() || !domain::IsKnownEngine(key)) continue;
      m.engines[key] = DecodeEngine(value, where + ".engines." + key);
    }
  }
  return m;
}

const PlatformEntry* FindPlatform(const VersionEntry& v, std::string_view platform) {
  if (auto it = v.platforms.find(std::string(platform)); it != v.platforms.end()) {
    return &it->second;
  }
  // The exact key is preferred; only a missing windows-arm64 archive falls back to the amd64 one.
  if (platform == "windows-arm64") {
    if (auto it = v.platforms.find("windows-amd64"); it != v.platforms.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

bool IsSafeVersionText(std::string_view version) {
  // An empty version would name the engine's folder "<engine>-" and match
  // nothing a release lists.
  if (version.empty() || version == "." || version == ".." || version.size() > kMaxVersionLength) {
    return false;
  }
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string PlatformKey(std::string_view sysname, std::string_view machine) {
  std::string os;
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; "Linux" with
  // "x86_64" gives "linux-amd64", "armv7l" maps to "arm", and an unknown machine name is kept as
  // it is.
  for (char c : sysname) os += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string arch(machine);
  if (arch == "x86_64" || arch == "amd64") {
    arch = "amd64";
  } else if (arch == "aarch64" || arch == "arm64") {
    arch = "arm64";
  } else if (arch == "i386" || arch == "i486" || arch == "i586" || arch == "i686") {
    arch = "386";
  } else if (arch.starts_with("armv")) {
    arch = "arm";
  }
  return os + "-" + arch;
}

std::string CurrentPlatform() {
  utsname u{};
  // "unknown-unknown" matches no platform, so AvailableVersionsFor then offers every version and
  // each lookup fails.
  if (::uname(&u) != 0) return "unknown-unknown";
  return PlatformKey(u.sysname, u.machine);
}

Result<Manifest> Parse(std::string_view text) {
  // Nesting depth is bounded before any parsing is attempted.
  if (Status depth = CheckJsonDepth(text); !depth) return Fail(depth.error());
  // Only the first JSON value is read: a stream parse stops after it.
  std::istringstream in{std::string(text)};
  Json doc;
  try {
    in >> doc;
  } catch (const Json::exception& e) {
    // Malformed JSON fails with the parser's own message.
    return Fail(Error(e.what()));
  }
  try {
    return Decode(doc);
  } catch (const DecodeError& e) {
    return Fail(Error(e.text));
  }
}

Manifest Default() {
  std::string_view text(
      reinterpret_cast<const char*>(velmora_embedded_manifest),
      static_cast<std::size_t>(velmora_embedded_manifest_end - velmora_embedded_manifest));
  auto m = Parse(text);
  // A copy that does not parse yields an empty Manifest rather than a failure.
  if (!m) return Manifest{};
  return std::move(*m);
}

std::vector<std::string> Manifest::AvailableVersions(std::string_view engine) const {
  // Uses the platform of the running host.
  return AvailableVersionsFor(engine, CurrentPlatform());
}

Result<PlatformEntry> Manifest::LookupPlatformEntry(std::string_view engine,
                                                    std::string_view version) const {
  return LookupPlatformEntryFor(engine, version, CurrentPlatform());
}

std::vector<std::string> Manifest::AvailableVersionsFor(std::string_view engine,
                                                        std::string_view platform) const {
  auto it = engines.find(std::string(engine));
  if (it == engines.end()) return {};
  std::vector<std::string> out;
  for (const auto& v : it->second.versions) {
    // Versions keep the order the manifest lists them in.
    if (FindPlatform(v, platform) != nullptr) out.push_back(v.version);
  }
  if (out.empty()) {
    // No archive for this platform: still offer the versions; a download
    // then fails in the lookup with a clear error.
    for (const auto& v : it->second.versions) out.push_back(v.version);
  }
  return out;
}

Result<PlatformEntry> Manifest::LookupPlatformEntryFor(std::string_view engine,
                                                       std::string_view version,
                                                       std::string_view platform) const {
  auto it = engines.find(std::string(engine));
  if (it == engines.end()) {
    return Fail(Errorf("engine {} not found in manifest", Quote(engine)));
  }
  for (const auto& v : it->second.versions) {
    // The first entry with a matching version decides: if it lacks the platform, the call fails at
    // once, and later entries with the same version are never looked at.
    if (v.version != version) continue;
    if (const PlatformEntry* e = FindPlatform(v, platform)) return *e;
    return Fail(
        Errorf("engine {} v{}: no entry for platform {}", engine, version, Quote(platform)));
  }
  return Fail(Errorf("engine {}: version {} not found in manifest", engine, Quote(version)));
}

}  // namespace velmora::manifest
