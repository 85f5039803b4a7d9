#pragma once

// Where an instance's own server records its process id, read without
// trusting it: the start-up repair checks the id it finds with the engines'
// ownership test before treating a server on the port as ours.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/instance.h"
#include "engines/engine_runner.h"

namespace velmora::manager {

// The process id from a server's pid file at `path` (the engine adapter's
// PidFilePath). nullopt when the path is empty (the engine keeps none), the
// file is missing, is no regular file of at most 4 KiB, or its first line is
// not a positive number.
std::optional<std::int64_t> PidFromPidFile(const std::string& path);

// True when `pid` is this instance's server: a live process run from the
// engines folder whose command line names the instance's configuration or
// data folder. PostgreSQL's backends name neither, so they never count; nor
// does a client run from the engines folder, or another instance's server.
bool IsOurServer(const domain::Instance& inst, std::int64_t pid);

// The process id of the instance's server when it is provably ours (see
// IsOurServer): the pid its pid file (the adapter's PidFilePath) names, else
// the pid that the server on the instance's port gives of itself (the
// adapter's ReportedServerPid; `runner` is null for an engine without an
// adapter), else the stored pid. nullopt otherwise: whatever may answer on
// the port then belongs to somebody else (a client, another instance's
// server, a stranger) and is neither adopted, stopped, signalled, nor
// allowed to hold the instance's port.
std::optional<std::int64_t> OurServerPid(const domain::Instance& inst,
                                         const engines::EngineRunner* runner);

}  // namespace velmora::manager
