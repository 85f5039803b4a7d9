#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::domain {

// How a client reaches an instance; filled in by the engine adapters.
struct ConnectionDetails {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;  // always empty: no engine is set up with a password
  std::string database;
  std::string uri;

  friend bool operator==(const ConnectionDetails&, const ConnectionDetails&) = default;
};

void to_json(nlohmann::ordered_json& j, const ConnectionDetails& v);
void from_json(const nlohmann::ordered_json& j, ConnectionDetails& v);

}  // namespace velmora::domain
