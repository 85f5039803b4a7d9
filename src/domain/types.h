#pragma once

// The engine key and the instance status are plain texts: the store keeps
// whatever text it is given, and only the instance manager rejects an engine
// outside the known four. The constants below are the only values the system
// itself writes.

#include <array>
#include <string>
#include <string_view>

namespace velmora::domain {

// Engine key: names the engine's adapter, manifest entry, default port and
// install-folder prefix.
using EngineType = std::string;

inline constexpr std::string_view kEnginePostgreSQL = "postgresql";
inline constexpr std::string_view kEngineMySQL = "mysql";
inline constexpr std::string_view kEngineMariaDB = "mariadb";
inline constexpr std::string_view kEngineRedis = "redis";

// The four engine keys in their customary order.
inline constexpr std::array<std::string_view, 4> kAllEngines = {kEnginePostgreSQL, kEngineMySQL,
                                                                kEngineMariaDB, kEngineRedis};

// True for exactly one of the four keys: any other text, one that differs
// only in case or carries a NUL, is no engine of ours.
constexpr bool IsKnownEngine(std::string_view key) {
  for (std::string_view known : kAllEngines) {
    if (key == known) return true;
  }
  return false;
}

// The engine's product name as the user reads it ("MySQL"); the key itself
// for a text that is no engine key.
constexpr std::string_view EngineProductName(std::string_view key) {
  if (key == kEnginePostgreSQL) return "PostgreSQL";
  if (key == kEngineMySQL) return "MySQL";
  if (key == kEngineMariaDB) return "MariaDB";
  if (key == kEngineRedis) return "Redis";
  return key;
}

// Status of an instance; only the instance manager changes it.
using InstanceStatus = std::string;

inline constexpr std::string_view kStatusStopped = "stopped";  // also the store's default
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusError = "error";

}  // namespace velmora::domain
