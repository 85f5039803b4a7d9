#include "ports/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/deadline.h"

namespace velmora::ports {
namespace {

std::string Address(int port) { return fmt::format("127.0.0.1:{}", port); }

sockaddr_in LoopbackAddr(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Status CheckPort(std::string_view op, int port) {
  if (port < 0 || port > 65535) return Fail(Errorf("{} tcp {}: invalid port", op, Address(port)));
  return Ok();
}

}  // namespace

// Self-assignment is skipped, so a descriptor is never closed and then taken back; otherwise the
// old descriptor is closed before the other's is taken.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller now owns the returned descriptor; leaving -1 behind stops the destructor from closing
// it.
int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Socket> DialLoopback(int port, std::chrono::milliseconds timeout) {
  if (auto ok = CheckPort("dial", port); !ok) return Fail(ok.error());
  // The socket is non-blocking so that connect returns at once and poll can bound the wait.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.Fd() < 0) return Fail(Error::FromErrno("socket", "", errno));
  sockaddr_in addr = LoopbackAddr(port);
  if (::connect(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Fail(Error::FromErrno("dial tcp", Address(port), errno));
    }
    // A connect that is still in progress, or that was interrupted, is finished by waiting until
    // the socket becomes writable.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = TimeLeft(deadline);
      if (left.count() <= 0) return Fail(Errorf("dial tcp {}: i/o timeout", Address(port)));
      pollfd pfd{sock.Fd(), POLLOUT, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      // A signal restarts the wait with only the time that is left, so the total wait stays within
      // timeout.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("poll", "", errno));
      if (n == 0) return Fail(Errorf("dial tcp {}: i/o timeout", Address(port)));
      break;
    }
    // Writability only says the attempt has ended; SO_ERROR holds its outcome, such as
    // ECONNREFUSED when nothing is listening.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(Error::FromErrno("dial tcp", Address(port), err));
  }
  // The socket goes back to blocking for the caller's reads and writes; if the flags cannot be
  // read, it stays non-blocking.
  int flags = ::fcntl(sock.Fd(), F_GETFL);
  if (flags >= 0) ::fcntl(sock.Fd(), F_SETFL, flags & ~O_NONBLOCK);
  return sock;
}

Result<Socket> ListenLoopback(int port) {
  if (auto ok = CheckPort("listen", port); !ok) return Fail(ok.error());
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.Fd() < 0) return Fail(Error::FromErrno("socket", "", errno));
  int one = 1;
  ::setsockopt(sock.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = LoopbackAddr(port);
  // A port already held by another listener fails here, and IsAvailable reads that failure as
  // busy.
  if (::bind(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error::FromErrno("listen tcp", Address(port), errno));
  }
  if (::listen(sock.Fd(), SOMAXCONN) != 0) {
    return Fail(Error::FromErrno("listen tcp", Address(port), errno));
  }
  return sock;
}

Status SetIoTimeout(const Socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Example: 1500 ms becomes 1 s and 500000 µs. A zero timeout means reads and writes never time
  // out.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Fail(Error::FromErrno("setsockopt", "", errno));
  }
  return Ok();
}

}  // namespace velmora::ports
