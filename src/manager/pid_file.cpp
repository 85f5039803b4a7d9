#include "manager/pid_file.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/small_file.h"
#include "engines/ownership.h"

namespace velmora::manager {

std::optional<std::int64_t> PidFromPidFile(const std::string& file) {
  if (file.empty()) return std::nullopt;
  // A server writes a few short lines; anything else in the file's place (a
  // FIFO, a link, a folder, a huge file) counts as no pid file.
  Result<std::string> text = ReadSmallFile(file, 4096);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool IsOurServer(const domain::Instance& inst, std::int64_t pid) {
  return engines::IsInstanceServer(pid, {inst.config_dir, inst.data_dir});
}

std::optional<std::int64_t> OurServerPid(const domain::Instance& inst,
                                         const engines::EngineRunner* runner) {
  // Every source only names a number, and numbers are reused: a pid file
  // outlives a server killed hard, and its number may since belong to another
  // instance's server, a backend or a client run from the engines folder. So
  // each candidate must show on its own command line that it was started
  // for this instance.
  if (runner != nullptr) {
    if (std::optional<std::int64_t> filed = PidFromPidFile(runner->PidFilePath(inst));
        filed && IsOurServer(inst, *filed)) {
      return filed;
    }
    if (std::optional<std::int64_t> told = runner->ReportedServerPid(inst);
        told && IsOurServer(inst, *told)) {
      return told;
    }
  }
  if (inst.pid > 0 && IsOurServer(inst, inst.pid)) return inst.pid;
  return std::nullopt;
}

}  // namespace velmora::manager
