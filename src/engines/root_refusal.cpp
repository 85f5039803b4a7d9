/*
 * Refuses, before anything starts, to run the PostgreSQL, MariaDB or MySQL engine keys as root;
 * other engines pass.
 */
#include "engines/root_refusal.h"

#include "domain/types.h"

namespace velmora::engines {

Status RefuseRoot(std::string_view engine, unsigned effective_uid) {
  if (effective_uid != 0) return Ok();
  if (engine == domain::kEnginePostgreSQL || engine == domain::kEngineMariaDB ||
      engine == domain::kEngineMySQL) {
    return Fail(Errorf("{} cannot run as root: start Velmora from an ordinary account",
                       domain::EngineProductName(engine)));
  }
  // Any engine key not matched above passes, even as root.
  return Ok();
}

}  // namespace velmora::engines
