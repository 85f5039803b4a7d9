// A small, deliberately misbehaving program the process tests start.
//   exit N            exits at once with status N
//   forever           never exits (until killed)
//   ignore-term       ignores SIGTERM, says "ready", never exits
//   fds               lists its open descriptors, one per line
//   pgid              prints "PID PGID"
//   pwd               prints its working directory
//   env               prints its environment, one entry per line
//   say               writes "out1" to stdout, "err" to stderr, "out2" to stdout
//   big N             writes N bytes of 'x' to stdout
//   grandchild MODE   forks a child that never exits, prints the child's pid,
//                     then exits (MODE "exit") or waits forever (MODE "stay")
//   heartbeat S       for S seconds does what an idle server does: wakes ten
//                     times a second, reads its own /proc/self/stat and
//                     counts a little; then exits
//   bursts S          for S seconds computes 20 ms, sleeps 20 ms, with no
//                     I/O at all; then exits
//   writes S FILE [KIB MS]
//                     for S seconds appends KIB KiB (64) to FILE every MS
//                     milliseconds (100), with no flush to the disk, hardly
//                     computing; exits
//   fsync N FILE      writes N KiB to FILE, then flushes them to the disk
//                     once (on a slow disk a long wait in state D); exits
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

using SteadyClock = std::chrono::steady_clock;

static SteadyClock::time_point After(const char* seconds) {
  return SteadyClock::now() + std::chrono::seconds(std::atol(seconds));
}

static void Nap(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

static void Forever() {
  for (;;) pause();
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "forever") Forever();
  if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    Forever();
  }
  if (mode == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 3;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == dirfd(d)) continue;
      std::printf("%s\n", e->d_name);
    }
    closedir(d);
    return 0;
  }
  if (mode == "pgid") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgid(0)));
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 3;
    std::printf("%s\n", buf);
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "say") {
    std::fputs("out1\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    std::fflush(stderr);
    std::fputs("out2\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "big") {
    long n = argc > 2 ? std::atol(argv[2]) : 0;
    std::string chunk(4096, 'x');
    while (n > 0) {
      long k = n < 4096 ? n : 4096;
      if (std::fwrite(chunk.data(), 1, static_cast<size_t>(k), stdout) != static_cast<size_t>(k))
        return 3;
      n -= k;
    }
    return 0;
  }
  if (mode == "grandchild") {
    pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) Forever();
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    if (argc > 2 && std::strcmp(argv[2], "stay") == 0) Forever();
    return 0;
  }
  if (mode == "heartbeat" && argc > 2) {
    const auto end = After(argv[2]);
    volatile unsigned long n = 0;
    char buf[1024];
    while (SteadyClock::now() < end) {
      int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        n = n + static_cast<unsigned long>(read(fd, buf, sizeof buf));
        close(fd);
      }
      for (int i = 0; i < 20000; ++i) n = n + static_cast<unsigned long>(i);
      Nap(100);
    }
    return 0;
  }
  if (mode == "bursts" && argc > 2) {
    const auto end = After(argv[2]);
    volatile unsigned long n = 0;
    while (SteadyClock::now() < end) {
      const auto burst = SteadyClock::now() + std::chrono::milliseconds(20);
      while (SteadyClock::now() < burst) n = n + 1;
      Nap(20);
    }
    return 0;
  }
  if (mode == "writes" && argc > 3) {
    const auto end = After(argv[2]);
    int fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    const long kib = argc > 4 ? std::atol(argv[4]) : 64;
    const long pause = argc > 5 ? std::atol(argv[5]) : 100;
    std::string chunk(static_cast<std::size_t>(kib) * 1024, 'w');
    while (SteadyClock::now() < end) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 3;
      Nap(pause);
    }
    close(fd);
    return 0;
  }
  if (mode == "fsync" && argc > 3) {
    int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    std::string chunk(1024, 'f');
    for (long i = std::atol(argv[2]); i > 0; --i) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 3;
    }
    if (fsync(fd) != 0) return 3;
    close(fd);
    return 0;
  }
  return 2;
}
