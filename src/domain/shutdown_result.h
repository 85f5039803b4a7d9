#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/types.h"

namespace velmora::domain {

// The outcome of stopping one instance during stop-all.
struct ShutdownResult {
  std::string instance_id;
  std::string name;
  EngineType engine;
  bool success = false;
  std::string error;  // empty on success; the "error" key is left out when empty

  friend bool operator==(const ShutdownResult&, const ShutdownResult&) = default;
};

void to_json(nlohmann::ordered_json& j, const ShutdownResult& v);
void from_json(const nlohmann::ordered_json& j, ShutdownResult& v);

}  // namespace velmora::domain
