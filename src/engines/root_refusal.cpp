#include "engines/root_refusal.h"

#include <array>
#include <utility>

#include "domain/types.h"

namespace velmora::engines {

Status RefuseRoot(std::string_view engine, unsigned effective_uid) {
  if (effective_uid != 0) return Ok();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRefusing = {{
      {domain::kEnginePostgreSQL, "PostgreSQL"},
      {domain::kEngineMariaDB, "MariaDB"},
      {domain::kEngineMySQL, "MySQL"},
  }};
  for (const auto& [key, product] : kRefusing) {
    if (engine == key) {
      return Fail(Errorf("{} cannot run as root: start Velmora from an ordinary account", product));
    }
  }
  return Ok();
}

}  // namespace velmora::engines
