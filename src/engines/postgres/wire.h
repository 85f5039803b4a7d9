#pragma once

// Just enough of PostgreSQL's client protocol (version 3) to tell a server
// that accepts connections from one that is still starting, and to run a
// statement as a trusted role, without starting a client program. Every
// exchange talks to 127.0.0.1 and ends within its time limit, the connection
// included, however slowly the other side sends.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmora::postgres {

// How a server answered a connection's start-up message.
enum class Greeting {
  kNoAnswer,   // nothing listens, or no reply in time
  kNotYet,     // "the database system is starting up" (or shutting down)
  kRefused,    // an error of another kind, e.g. no such role
  kAccepted,   // authenticated (or asking for a password: it accepts connections)
};

// Connects as `user` to the database "postgres", reads the answer to the
// start-up message and ends the session politely.
Greeting Greet(std::int64_t port, const std::string& user, std::chrono::milliseconds limit);

// Runs `sql` as `user` (trust authentication) in the database "postgres".
// The error is the server's message, or what went wrong on the way.
Status RunStatement(std::int64_t port, const std::string& user, const std::string& sql,
                    std::chrono::milliseconds limit);

// The lock file in which the server of the data folder `data_dir` records
// its pid, ports and state, and which it removes on a clean shutdown.
std::string PostmasterPidPath(const std::string& data_dir);

// The state PostgreSQL keeps on the eighth line of the data folder's
// postmaster.pid ("starting", "ready", "standby", "stopping"), without its
// padding; empty when there is no such line.
std::string PidFileState(const std::string& data_dir);

}  // namespace velmora::postgres
