// JSON forms of the domain records. Keys follow the field order; a missing or
// null key leaves the field at its zero value when reading.

#include <cmath>

#include "domain/connection_details.h"
#include "domain/download_progress.h"
#include "domain/instance.h"
#include "domain/shutdown_result.h"

namespace velmora::domain {
namespace {

using Json = nlohmann::ordered_json;

// Reads one key into its field, so a missing key or a JSON null leaves the field as the caller set
// it. A value of the wrong type makes get_to throw nlohmann's type_error, and a timestamp text
// that does not parse throws other_error.
template <typename T>
void Read(const Json& j, const char* key, T& field) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}

}  // namespace

void to_json(Json& j, const Instance& v) {
  // Assigning an empty object first discards whatever j held, so only these keys appear, in this
  // order.
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["engine"] = v.engine;
  j["version"] = v.version;
  j["port"] = v.port;
  j["status"] = v.status;
  j["data_dir"] = v.data_dir;
  j["config_dir"] = v.config_dir;
  j["log_dir"] = v.log_dir;
  j["run_dir"] = v.run_dir;
  j["pid"] = v.pid;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

void from_json(const Json& j, Instance& v) {
  // Resetting to a fresh Instance first makes each absent key fall back to the struct's defaults
  // (status "stopped", port and pid 0, the zero time for both timestamps) rather than to values
  // the caller's record held.
  v = Instance{};
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "engine", v.engine);
  Read(j, "version", v.version);
  Read(j, "port", v.port);
  Read(j, "status", v.status);
  Read(j, "data_dir", v.data_dir);
  Read(j, "config_dir", v.config_dir);
  Read(j, "log_dir", v.log_dir);
  Read(j, "run_dir", v.run_dir);
  Read(j, "pid", v.pid);
  Read(j, "created_at", v.created_at);
  Read(j, "updated_at", v.updated_at);
}

void to_json(Json& j, const ConnectionDetails& v) {
  j = Json::object();
  j["host"] = v.host;
  j["port"] = v.port;
  j["user"] = v.user;
  j["password"] = v.password;
  j["database"] = v.database;
  j["uri"] = v.uri;
}

void from_json(const Json& j, ConnectionDetails& v) {
  v = ConnectionDetails{};
  Read(j, "host", v.host);
  Read(j, "port", v.port);
  Read(j, "user", v.user);
  Read(j, "password", v.password);
  Read(j, "database", v.database);
  Read(j, "uri", v.uri);
}

void to_json(Json& j, const DownloadProgress& v) {
  j = Json::object();
  j["engine"] = v.engine;
  j["version"] = v.version;
  j["bytes_done"] = v.bytes_done;
  j["bytes_total"] = v.bytes_total;
  // A whole percentage reads as 100 rather than 100.0, as a front end (and
  // any other JSON writer of a float) prints it.
  double whole = 0;
  // modf returns the fractional part, so 42.0 is written as 42 and 42.5 as 42.5. The 1e15 bound
  // keeps the cast exact and in range. Infinity has a zero fraction but fails the bound, and NaN
  // fails the fraction test, so both take the floating path.
  if (std::modf(v.percent, &whole) == 0.0 && std::fabs(whole) < 1e15) {
    j["percent"] = static_cast<std::int64_t>(whole);
  } else {
    j["percent"] = v.percent;
  }
  j["phase"] = v.phase;
  j["message"] = v.message;
}

void from_json(const Json& j, DownloadProgress& v) {
  v = DownloadProgress{};
  Read(j, "engine", v.engine);
  Read(j, "version", v.version);
  Read(j, "bytes_done", v.bytes_done);
  Read(j, "bytes_total", v.bytes_total);
  Read(j, "percent", v.percent);
  Read(j, "phase", v.phase);
  Read(j, "message", v.message);
}

void to_json(Json& j, const ShutdownResult& v) {
  j = Json::object();
  j["instance_id"] = v.instance_id;
  j["name"] = v.name;
  j["engine"] = v.engine;
  j["success"] = v.success;
  // Because error is omitted when empty, from_json reads it back as empty, so a successful result
  // survives the round trip unchanged.
  if (!v.error.empty()) j["error"] = v.error;
}

void from_json(const Json& j, ShutdownResult& v) {
  v = ShutdownResult{};
  Read(j, "instance_id", v.instance_id);
  Read(j, "name", v.name);
  Read(j, "engine", v.engine);
  Read(j, "success", v.success);
  Read(j, "error", v.error);
}

}  // namespace velmora::domain
