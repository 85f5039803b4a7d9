#include "manager/pid_file.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/small_file.h"
#include "engines/ownership.h"
#include "engines/redis/adapter.h"
#include "paths/paths.h"

namespace velmora::manager {

std::optional<std::int64_t> PidFromPidFile(const domain::Instance& inst) {
  std::string file;
  if (inst.engine == "postgresql") {
    file = paths::Join({inst.data_dir, "postmaster.pid"});
  } else if (inst.engine == "mysql") {
    file = paths::Join({inst.run_dir, "mysqld.pid"});
  } else if (inst.engine == "mariadb") {
    file = paths::Join({inst.run_dir, "mariadbd.pid"});
  } else {
    return std::nullopt;
  }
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

std::optional<std::int64_t> OurServerPid(const domain::Instance& inst) {
  const std::vector<std::string> folders = {inst.config_dir, inst.data_dir};
  // The instance's own pid file lies in its folders, so the process it names
  // is this instance's server once it runs from the engines folder.
  if (std::optional<std::int64_t> filed = PidFromPidFile(inst);
      filed && engines::IsEngineProcess(*filed)) {
    return filed;
  }
  // What answers on the port, and what the store remembers, must show on its
  // own command line that it was started for this instance.
  if (inst.engine == "redis") {
    if (std::optional<std::int64_t> told = redis::ServerProcessId(inst.port);
        told && engines::IsInstanceServer(*told, folders)) {
      return told;
    }
  }
  if (inst.pid > 0 && engines::IsInstanceServer(inst.pid, folders)) return inst.pid;
  return std::nullopt;
}

}  // namespace velmora::manager
