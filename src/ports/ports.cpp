#include "ports/ports.h"

#include <chrono>

#include "ports/tcp.h"

namespace velmora::ports {

const std::map<std::string, int, std::less<>> DefaultPorts = {
    {"postgresql", 5432},
    {"redis", 6379},
    {"mysql", 3306},
    {"mariadb", 3306},
};

bool IsAvailable(int port) {
  // Something answering a connect is busy even where a listener could still
  // be bound (a server on another address family or with port reuse).
  if (DialLoopback(port, std::chrono::milliseconds(100))) return false;
  return ListenLoopback(port).has_value();
}

}  // namespace velmora::ports
