// velmora-distserver: serves a local engine distribution (see build.sh) over
// HTTP on 127.0.0.1, the way the real distribution servers answer: whole files
// with 200, byte ranges with 206, a range at or past the end with 416.
//
//   velmora-distserver --root DIR [--port N] [--log FILE]
//
// It prints the port it listens on as one line on standard output (useful with
// --port 0), then serves until SIGINT or SIGTERM, or until the process that
// started it ends (on Linux the kernel sends SIGTERM then; that tie belongs to
// the starting thread, which must outlive the server). Every request is appended to
// the log file as one line "METHOD<TAB>PATH<TAB>RANGE" (RANGE "-" when absent)
// before it is answered, so a test that saw the response also sees the line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

namespace {

namespace fs = std::filesystem;

void Usage() {
  std::fprintf(stderr, "usage: velmora-distserver --root DIR [--port N] [--log FILE]\n");
  std::exit(2);
}

// Request paths map onto the root; any ".." element is refused outright.
bool SafeRelative(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return false;
    pos = next + 1;
  }
  return true;
}

std::string ContentType(const fs::path& p) {
  auto ext = p.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".zip") return "application/zip";
  if (ext == ".gz") return "application/gzip";
  return "application/octet-stream";
}

// One parsed "bytes=FIRST-LAST" / "bytes=FIRST-" / "bytes=-SUFFIX" range.
struct ByteRange {
  bool valid = false;
  long long first = -1;   // -1: suffix form
  long long last = -1;    // -1: open end
  long long suffix = -1;  // length of the suffix form
};

ByteRange ParseRange(const std::string& header) {
  ByteRange r;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.rfind(kPrefix, 0) != 0) return r;
  std::string bounds = header.substr(kPrefix.size());
  if (bounds.find(',') != std::string::npos) return r;  // one range only
  auto dash = bounds.find('-');
  if (dash == std::string::npos) return r;
  std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (a.empty()) {
    if (!digits(b)) return r;
    r.suffix = std::stoll(b);
  } else {
    if (!digits(a) || (!b.empty() && !digits(b))) return r;
    r.first = std::stoll(a);
    if (!b.empty()) {
      r.last = std::stoll(b);
      if (r.last < r.first) return r;
    }
  }
  r.valid = true;
  return r;
}

// Ends the process at once. Stopping the server instead would race with its
// start (a stop before it listens is lost) and would wait for open
// connections; every log line is already flushed, so nothing is lost here.
void OnSignal(int) { ::_exit(0); }

// A server left behind by a killed parent would hold its port and folder for
// good: the kernel ends it with its parent. A parent that died before the tie
// was made has already handed it to another, which the second look catches.
// The signal must not be blocked: a mask inherited from a parent that waits
// for its own signals on a thread would hold it back for good.
void DieWithParent() {
  sigset_t ours;
  sigemptyset(&ours);
  for (int sig : {SIGTERM, SIGINT}) sigaddset(&ours, sig);
  ::sigprocmask(SIG_UNBLOCK, &ours, nullptr);
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that no request is ever served by an orphan.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  DieWithParent();

  std::string root, log_path;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--root") {
      root = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--log") {
      log_path = value();
    } else {
      Usage();
    }
  }
  if (root.empty()) Usage();
  std::error_code ec;
  fs::path root_dir = fs::canonical(root, ec);
  if (ec || !fs::is_directory(root_dir)) {
    std::fprintf(stderr, "velmora-distserver: %s is not a folder\n", root.c_str());
    return 1;
  }

  std::mutex log_mu;
  std::unique_ptr<std::ofstream> log;
  if (!log_path.empty()) {
    log = std::make_unique<std::ofstream>(log_path, std::ios::app);
    if (!*log) {
      std::fprintf(stderr, "velmora-distserver: cannot open log %s\n", log_path.c_str());
      return 1;
    }
  }

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (log) {
      std::lock_guard lock(log_mu);
      std::string range = req.get_header_value("Range");
      *log << req.method << '\t' << req.path << '\t' << (range.empty() ? "-" : range) << '\n';
      log->flush();
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto serve = [&](const httplib::Request& req, httplib::Response& res) {
    if (!SafeRelative(req.path)) {
      res.status = 400;
      return;
    }
    fs::path file = root_dir / fs::path(req.path).relative_path();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    const long long size = st.st_size;
    long long offset = 0, length = size;
    std::string range_header = req.get_header_value("Range");
    if (!range_header.empty()) {
      ByteRange r = ParseRange(range_header);
      if (r.valid && r.first < 0) {  // the last SUFFIX bytes
        r.valid = r.suffix > 0;
        length = std::min(r.suffix, size);
        offset = size - length;
      } else if (r.valid) {
        r.valid = r.first < size;
        offset = r.first;
        length = (r.last < 0 ? size - 1 : std::min(r.last, size - 1)) - offset + 1;
      }
      if (!r.valid) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                          std::to_string(offset + length - 1) + "/" +
                                          std::to_string(size));
      // The range is answered here; the library would cut the body a second
      // time (and gets ranges past the end wrong), so it must not see it.
      const_cast<httplib::Request&>(req).ranges.clear();
    }
    res.set_header("Accept-Ranges", "bytes");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 500;
      return;
    }
    auto file_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    res.set_content_provider(static_cast<size_t>(length), ContentType(file),
                             [file_fd, offset](size_t pos, size_t len, httplib::DataSink& sink) {
                               std::string buf(std::min<size_t>(len, 1 << 16), '\0');
                               ssize_t n = ::pread(*file_fd, buf.data(), buf.size(),
                                                   static_cast<off_t>(offset + pos));
                               if (n <= 0) return false;
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             });
  };
  server.Get(R"(/.*)", serve);

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (port != 0 && !server.bind_to_port("127.0.0.1", port)) bound = -1;
  if (bound < 0) {
    std::fprintf(stderr, "velmora-distserver: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
