// A stand-in for the MySQL and MariaDB executables, copied into a test's
// engine folder under the tool names (mysqld, mysqladmin, mariadbd, ...).
// It records every call and behaves just enough like the real tool for the
// adapters: it creates the initialisation marker, reads the bootstrap SQL,
// listens on the configured port, greets every connection as the real server
// does, and obeys a shutdown from the admin tool.
//
// Each call appends one block to $FAKE_MYSQL_RECORD:
//   call <tool name>
//   arg <argument>          (one line per argument)
//   env MYSQL_HOME=<value>  (or "env MYSQL_HOME unset")
//   env USER=<value>
//   cwd <working folder>
//   stdin <bytes> <first line>   (bootstrap only)
//   datadir-entries <n>          (initialisation only: what the data folder held)
//   end
//
// Knobs (environment): FAKE_MYSQL_INIT_FAIL makes an initialisation or a
// bootstrap print "init exploded" and exit 1; FAKE_MYSQL_INIT_LOG makes it
// print nothing, append its value to the error log that the defaults file
// names (log-error) and exit 1, like the real server; FAKE_MYSQL_ADMIN_FAIL
// makes the admin tool print "mysqladmin: shutdown failed" and exit 1
// without asking the server; FAKE_MYSQL_IGNORE_SHUTDOWN makes the server ignore shutdowns
// and SIGTERM.
// Under any other name it is a generic tool (see the end of main).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

void Record(const std::string& text) {
  std::string path = Env("FAKE_MYSQL_RECORD");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << text;
}

std::string ArgValue(const std::vector<std::string>& args, const std::string& prefix) {
  for (const auto& a : args) {
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  }
  return "";
}

// The first "key = value" of the option file (value as written).
std::string CnfValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return "";
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int Serve(const std::string& defaults) {
  int port = std::atoi(CnfValue(defaults, "port").c_str());
  int fd = Listen(port);
  std::printf("fake server listening on %d\n", port);
  std::fflush(stdout);
  // A helper process in the server's group, like a real server's threads
  // that live in other processes: a group kill must take it too.
  pid_t parent = getpid();
  if (fork() == 0) {
    close(fd);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (;;) pause();
  }
  bool ignore = !Env("FAKE_MYSQL_IGNORE_SHUTDOWN").empty();
  // A wedged server: deaf to its shutdown signal too.
  if (ignore) std::signal(SIGTERM, SIG_IGN);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // The server's greeting: protocol 10 and a version, as the real ones
    // open every connection.
    static const char kGreeting[] =
        "\x0a\x00\x00\x00\x0a"
        "fake-1.0\0";
    ssize_t sent = write(c, kGreeting, sizeof kGreeting - 1);
    (void)sent;
    char buf[64] = {};
    ssize_t n = read(c, buf, sizeof buf - 1);
    close(c);
    if (n > 0 && std::strncmp(buf, "shutdown", 8) == 0 && !ignore) {
      std::printf("fake server shutting down\n");
      return 0;
    }
  }
}

int Admin(const std::vector<std::string>& args) {
  int port = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-P") port = std::atoi(args[i + 1].c_str());
  }
  if (!Env("FAKE_MYSQL_ADMIN_FAIL").empty()) {
    std::printf("mysqladmin: shutdown failed\n");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf(
        "mysqladmin: connect to server at '127.0.0.1' failed\n"
        "error: 'Can't connect to MySQL server on '127.0.0.1:%d' (111)'\n",
        port);
    return 1;
  }
  ssize_t ignored = write(fd, "shutdown", 8);
  (void)ignored;
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ostringstream rec;
  rec << "call " << tool << "\n";
  for (const auto& a : args) rec << "arg " << a << "\n";
  const char* home = std::getenv("MYSQL_HOME");
  rec << (home ? "env MYSQL_HOME=" + std::string(home) : std::string("env MYSQL_HOME unset"))
      << "\n";
  rec << "env USER=" << Env("USER") << "\n";
  rec << "cwd " << fs::current_path().string() << "\n";

  bool admin = tool == "mysqladmin" || tool == "mariadb-admin";
  bool init = std::find(args.begin(), args.end(), "--initialize-insecure") != args.end();
  bool bootstrap = std::find(args.begin(), args.end(), "--bootstrap") != args.end();
  std::string defaults = ArgValue(args, "--defaults-file=");

  if (bootstrap) {
    std::string sql((std::istreambuf_iterator<char>(std::cin)), {});
    rec << "stdin " << sql.size() << " " << sql.substr(0, sql.find('\n')) << "\n";
  }
  if (init || bootstrap) {
    // Like the server: the command line wins over the defaults file.
    std::string datadir = ArgValue(args, "--datadir=");
    if (datadir.empty()) datadir = CnfValue(defaults, "datadir");
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(datadir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    rec << "datadir-entries " << n << "\n";
    rec << "end\n";
    Record(rec.str());
    if (!Env("FAKE_MYSQL_INIT_LOG").empty()) {
      std::ofstream(CnfValue(defaults, "log-error"), std::ios::app) << Env("FAKE_MYSQL_INIT_LOG");
      return 1;
    }
    if (!Env("FAKE_MYSQL_INIT_FAIL").empty()) {
      std::printf("init exploded\n");
      return 1;
    }
    fs::create_directories(fs::path(datadir) / "mysql");
    std::printf("initialised %s\n", datadir.c_str());
    return 0;
  }
  rec << "end\n";
  Record(rec.str());
  if (admin) return Admin(args);
  if (tool == "mysqld" || tool == "mariadbd") return Serve(defaults);
  // Any other name: a tool that records its call, lingers a moment, prints
  // $FAKE_OUTPUT_<tool> and exits with $FAKE_EXIT_<tool> (0 when unset);
  // "-" in the tool name reads as "_" there.
  std::string key = tool;
  std::replace(key.begin(), key.end(), '-', '_');
  usleep(10000);
  std::printf("%s", Env(("FAKE_OUTPUT_" + key).c_str()).c_str());
  return std::atoi(Env(("FAKE_EXIT_" + key).c_str()).c_str());
}
