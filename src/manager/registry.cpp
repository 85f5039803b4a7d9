/*
 * Builds the table that maps each supported engine's key to a shared adapter, one each for
 * PostgreSQL, Redis, MySQL and MariaDB.
 */
#include "engines/mariadb/adapter.h"
#include "engines/mysql/adapter.h"
#include "engines/postgres/adapter.h"
#include "engines/redis/adapter.h"
#include "manager/manager.h"

namespace velmora::manager {

Registry DefaultRegistry() {
  return Registry{
      {"postgresql", std::make_shared<postgres::Adapter>()},
      {"redis", std::make_shared<redis::Adapter>()},
      {"mysql", std::make_shared<mysql::Adapter>()},
      {"mariadb", std::make_shared<mariadb::Adapter>()},
  };
}

}  // namespace velmora::manager
