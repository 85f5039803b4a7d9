#pragma once

// Loopback TCP primitives behind the port checks and the engines' liveness
// probes. Everything here talks to 127.0.0.1 only.

#include <chrono>

#include "base/error.h"

namespace velmora::ports {

// An open socket, closed when the object goes away.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int Fd() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, giving up after `timeout`. Ports outside
// 0..65535 fail without touching the network.
Result<Socket> DialLoopback(int port, std::chrono::milliseconds timeout);

// Binds and listens on 127.0.0.1:port (address reuse on, as servers do), so
// a port whose last connections linger in TIME_WAIT still counts as free.
Result<Socket> ListenLoopback(int port);

// Sets a deadline for every later read and write on the socket.
Status SetIoTimeout(const Socket& socket, std::chrono::milliseconds timeout);

}  // namespace velmora::ports
