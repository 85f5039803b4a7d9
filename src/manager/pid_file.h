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
// folder. nullopt when the engine keeps none (Redis), the file is missing, is
// no regular file of at most 4 KiB, or its first line is not a positive number.
std::optional<std::int64_t> PidFromPidFile(const domain::Instance& inst);

// True when `pid` is this instance's server: a live process run from the
// engines folder whose command line names the instance's configuration or
// data folder. PostgreSQL's backends name neither, so they never count; nor
// does a client run from the engines folder, or another instance's server.
bool IsOurServer(const domain::Instance& inst, std::int64_t pid);

// The process id of the instance's server when it is provably ours (see
// IsOurServer): the pid its pid file names, else the `process_id` that a
// Redis server on the instance's port gives in INFO server, else the stored
// pid. nullopt otherwise: whatever may answer on the port then belongs to
// somebody else (a client, another instance's server, a stranger) and is
// neither adopted, stopped, signalled, nor allowed to hold the instance's
// port.
std::optional<std::int64_t> OurServerPid(const domain::Instance& inst);

}  // namespace velmora::manager
