#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/timestamp.h"
#include "domain/types.h"

namespace velmora::domain {

// One managed database server. A record in memory is a snapshot; the store
// holds the authoritative copy.
struct Instance {
  std::string id;  // version-4 UUID, 36 lower-case characters; names the instance folder
  std::string name;
  EngineType engine;
  std::string version;
  std::int64_t port = 0;
  InstanceStatus status{kStatusStopped};
  std::string data_dir;
  std::string config_dir;
  std::string log_dir;
  std::string run_dir;
  std::int64_t pid = 0;  // 0 when the application started no process
  Timestamp created_at;
  Timestamp updated_at;

  friend bool operator==(const Instance&, const Instance&) = default;
};

// Keys in field order; timestamps in RFC 3339 UTC with the fraction as needed.
void to_json(nlohmann::ordered_json& j, const Instance& v);
void from_json(const nlohmann::ordered_json& j, Instance& v);

}  // namespace velmora::domain
