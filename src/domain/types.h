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

// Status of an instance; only the instance manager changes it.
using InstanceStatus = std::string;

inline constexpr std::string_view kStatusStopped = "stopped";  // also the store's default
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusError = "error";

}  // namespace velmora::domain
