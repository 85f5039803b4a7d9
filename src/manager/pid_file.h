#pragma once

// Where an instance's own server records its process id, read without
// trusting it: the start-up repair checks the id it finds with the engines'
// ownership test before treating a server on the port as ours.

#include <cstdint>
#include <optional>

#include "domain/instance.h"

namespace velmora::manager {

// The process id from the instance's pid file: PostgreSQL's postmaster.pid
// in the data folder, MySQL's mysqld.pid and MariaDB's mariadbd.pid in the run
// folder. nullopt when the engine keeps none (Redis), the file is missing or
// its first line is not a positive number.
std::optional<std::int64_t> PidFromPidFile(const domain::Instance& inst);

}  // namespace velmora::manager
