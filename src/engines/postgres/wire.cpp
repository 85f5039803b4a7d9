#include "engines/postgres/wire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/deadline.h"
#include "base/small_file.h"
#include "paths/paths.h"
#include "ports/tcp.h"

namespace velmora::postgres {
namespace {

constexpr std::uint32_t kProtocol3 = 196608;
// SQLSTATE cannot_connect_now: starting up, shutting down or in recovery.
constexpr std::string_view kCannotConnectNow = "57P03";

void PutU32(std::string& out, std::uint32_t v) {
  std::uint32_t be = htonl(v);
  out.append(reinterpret_cast<const char*>(&be), sizeof be);
}

// A message with its type byte (none for the start-up message) and length.
std::string Frame(std::optional<char> type, std::string_view body) {
  std::string out;
  if (type) out += *type;
  PutU32(out, static_cast<std::uint32_t>(body.size() + 4));
  out += body;
  return out;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until the socket can be read (or written) before `deadline`: each
// exchange has one end in all, however slowly its bytes come.
bool ReadyBefore(const ports::Socket& sock, short events, Deadline deadline) {
  for (;;) {
    const auto left = TimeLeft(deadline);
    if (left.count() <= 0) return false;
    pollfd p{sock.Fd(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool SendAll(const ports::Socket& sock, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (!ReadyBefore(sock, POLLOUT, deadline)) return false;
    ssize_t n = ::send(sock.Fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvAll(const ports::Socket& sock, char* out, size_t size, Deadline deadline) {
  while (size > 0) {
    if (!ReadyBefore(sock, POLLIN, deadline)) return false;
    ssize_t n = ::recv(sock.Fd(), out, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct Message {
  char type = 0;
  std::string body;
};

std::optional<Message> Receive(const ports::Socket& sock, Deadline deadline) {
  char head[5];
  if (!RecvAll(sock, head, sizeof head, deadline)) return std::nullopt;
  std::uint32_t be = 0;
  std::memcpy(&be, head + 1, sizeof be);
  std::uint32_t len = ntohl(be);
  // Nothing the start-up or a statement brings back here comes near this.
  if (len < 4 || len > 1 << 20) return std::nullopt;
  Message m{head[0], std::string(len - 4, '\0')};
  if (!RecvAll(sock, m.body.data(), m.body.size(), deadline)) return std::nullopt;
  return m;
}

// A field of an error response: 'C' the SQLSTATE, 'M' the message.
std::string ErrorField(const std::string& body, char code) {
  size_t at = 0;
  while (at < body.size() && body[at] != '\0') {
    char field = body[at++];
    size_t end = body.find('\0', at);
    if (end == std::string::npos) break;
    if (field == code) return body.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

struct Session {
  ports::Socket sock;
  Deadline deadline;
  Greeting greeting = Greeting::kNoAnswer;
  std::string error;  // the server's message with kNotYet and kRefused
  bool ready = false;  // authenticated and waiting for a statement

  ~Session() {
    // A client that just goes away is fine too, but a goodbye keeps the
    // server from wondering.
    if (ready) (void)SendAll(sock, Frame('X', ""), deadline);
  }
};

// Fills `s` with a connection and its greeting (the session is not copied:
// it says goodbye when it goes). The session's whole exchange ends by
// `limit` from now.
void Open(Session& s, std::int64_t port, const std::string& user,
          std::chrono::milliseconds limit) {
  s.deadline = std::chrono::steady_clock::now() + limit;
  if (port < 0 || port > 65535) return;
  auto sock = ports::DialLoopback(static_cast<int>(port), limit);
  if (!sock) return;
  s.sock = std::move(*sock);
  std::string body;
  PutU32(body, kProtocol3);
  for (std::string_view part : {std::string_view("user"), std::string_view(user),
                                std::string_view("database"), std::string_view("postgres")}) {
    body += part;
    body += '\0';
  }
  body += '\0';
  if (!SendAll(s.sock, Frame(std::nullopt, body), s.deadline)) return;
  while (auto m = Receive(s.sock, s.deadline)) {
    switch (m->type) {
      case 'E':
        s.greeting =
            ErrorField(m->body, 'C') == kCannotConnectNow ? Greeting::kNotYet : Greeting::kRefused;
        s.error = ErrorField(m->body, 'M');
        return;
      case 'R': {
        std::uint32_t be = 0;
        if (m->body.size() < sizeof be) return;
        std::memcpy(&be, m->body.data(), sizeof be);
        s.greeting = Greeting::kAccepted;
        if (ntohl(be) != 0) return;  // a password is wanted: up, but no session for us
        break;
      }
      case 'Z':
        s.ready = s.greeting == Greeting::kAccepted;
        return;
      default:  // parameter status, key data, notices
        break;
    }
  }
}

}  // namespace

Greeting Greet(std::int64_t port, const std::string& user, std::chrono::milliseconds limit) {
  Session s;
  Open(s, port, user, limit);
  return s.greeting;
}

Status RunStatement(std::int64_t port, const std::string& user, const std::string& sql,
                    std::chrono::milliseconds limit) {
  Session s;
  Open(s, port, user, limit);
  if (!s.ready) {
    if (!s.error.empty()) return Fail(Errorf("connect as {}: {}", user, s.error));
    return Fail(Errorf("connect as {}: no session on port {}", user, port));
  }
  if (!SendAll(s.sock, Frame('Q', sql + '\0'), s.deadline)) {
    return Fail(Errorf("send statement: failed"));
  }
  std::string error;
  while (auto m = Receive(s.sock, s.deadline)) {
    if (m->type == 'E' && error.empty()) error = ErrorField(m->body, 'M');
    if (m->type == 'Z') {
      if (!error.empty()) return Fail(Errorf("statement failed: {}", error));
      return Ok();
    }
  }
  s.ready = false;
  return Fail(Errorf("statement: no answer from port {}", port));
}

std::string PostmasterPidPath(const std::string& data_dir) {
  return paths::Join({data_dir, "postmaster.pid"});
}

std::string PidFileState(const std::string& data_dir) {
  // The server writes a few short lines; what else stands in the file's
  // place (a FIFO, a link, a folder, a huge file) holds no state.
  Result<std::string> text = ReadSmallFile(PostmasterPidPath(data_dir), 4096);
  if (!text) return {};
  size_t begin = 0;
  for (int i = 0; i < 7; ++i) {
    size_t end = text->find('\n', begin);
    if (end == std::string::npos) return {};
    begin = end + 1;
  }
  if (begin == text->size()) return {};
  std::string line = text->substr(begin, text->find('\n', begin) - begin);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace velmora::postgres
