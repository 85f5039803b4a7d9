#pragma once

// A program of ours started by a test as a separate process: exactly the
// environment given, a process group of its own, standard output and error
// read through pipes, and every wait bounded.
//
//   AppProcess shell({binary}, {"VELMORA_DATA_DIR=" + dir, ...});
//   auto url = shell.ReadLine(30s);        // its first line of output
//   auto status = other.WaitExit(20s);     // wait status once it has ended
//
// The destructor kills the whole group and reaps the process.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class AppProcess {
 public:
  // `closed` lists standard streams (0 or 2) the program starts without;
  // standard input is /dev/null otherwise.
  AppProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::vector<int>& closed = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The next line of standard output without its line feed; nullopt when the
  // output ends or `limit` passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // The wait status once the process has ended, or nullopt when it still runs
  // after `limit`. Standard error is collected meanwhile.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // What the process wrote to standard error so far (complete after WaitExit).
  const std::string& Errors() const { return errors_; }
  // Sends `sig` to the process alone.
  void Signal(int sig) const;

 private:
  void DrainErrors();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::string pending_;  // standard output read past the last line returned
  std::string errors_;
};

// Every entry under `root` (itself excluded), by relative path, with its
// type, size and modification time: equal snapshots mean nothing was made,
// removed or written.
std::map<std::string, std::string> FolderSnapshot(const std::string& root);

// True once `pid` has ended (gone, or a zombie), waiting up to `limit` on
// the process itself rather than polling.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit);

}  // namespace velmora::testing
