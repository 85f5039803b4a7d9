// Started by the detached-spawn test: once its own main runs (so the dynamic
// loader is done with every file it opened), it writes its pid to PIDFILE
// (through a temporary file and a rename, so a reader never sees half of it),
// closes that file and waits for a signal. Its descriptors are then exactly
// those it was started with.
//
// Usage: updater_ready_helper PIDFILE

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string target = argv[1];
  const std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 4;
  if (::close(fd) != 0 || std::rename(tmp.c_str(), target.c_str()) != 0) return 5;
  for (;;) ::pause();
}
