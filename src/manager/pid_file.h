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

// The process id of the instance's server when it is provably ours: the pid
// its engine reports (the pid file; for Redis, which keeps none, the
// `process_id` that the server on the instance's port gives in INFO server),
// or else the stored pid, names a live process whose executable lies under
// the engines folder. nullopt otherwise: whatever may answer on the port
// then belongs to somebody else and is neither adopted, stopped, signalled,
// nor allowed to hold the instance's port.
std::optional<std::int64_t> OurServerPid(const domain::Instance& inst);

}  // namespace velmora::manager
