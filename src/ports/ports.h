#pragma once

// Port facts shared by instance creation, the bound API and the engine
// adapters: each engine's usual port and whether a port is free right now.

#include <map>
#include <string>

namespace velmora::ports {

// The usual port of each engine key. MySQL and MariaDB share 3306; a key
// without an entry uses 5000 (callers apply that default themselves).
extern const std::map<std::string, int, std::less<>> DefaultPorts;

// True when nothing answers on 127.0.0.1:port (a connect within 100 ms fails)
// and a listener can be bound there right now. Reserves nothing: the probe's
// listener is closed before returning.
bool IsAvailable(int port);

}  // namespace velmora::ports
