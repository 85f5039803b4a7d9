/*
 * Checks and proposes names and ports for instances, and lists the versions an engine offers. The
 * port and name helpers read every stored instance, and `exclude_id` lets an instance being edited
 * keep its own port. Versions come from the current manifest first, then the engine's adapter,
 * then what is already unpacked.
 */
#include <cctype>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "manager/installed_versions.h"
#include "manager/manager.h"
#include "manager/text.h"
#include "ports/find.h"
#include "ports/ports.h"

namespace velmora::manager {

Status CheckInstanceName(std::string_view trimmed) {
  if (HasLineBreakOrNul(trimmed)) {
    return Fail(Error("instance name must not contain line breaks or NUL characters"));
  }
  // UTF-8 continuation bytes do not start a character.
  size_t length = 0;
  // Counts only bytes not of the form 10xxxxxx, so "é" (0xC3 0xA9) adds one, not two.
  for (char c : trimmed) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (length > kMaxNameLength) {
    return Fail(Errorf("instance name must not be longer than {} characters", kMaxNameLength));
  }
  return Ok();
}

std::set<int> Manager::BookedPorts(const std::string& exclude_id) {
  std::set<int> booked;
  auto listed = store_->ListInstances();
  // When listing fails, the result is empty and nothing counts as booked.
  if (!listed) return booked;
  for (const domain::Instance& inst : *listed) {
    if (inst.id != exclude_id) booked.insert(static_cast<int>(inst.port));
  }
  return booked;
}

int Manager::SuggestPort(const domain::EngineType& engine) {
  // Engines without an entry in the default port table start searching at 5000.
  int start = 5000;
  if (auto it = ports::DefaultPorts.find(engine); it != ports::DefaultPorts.end()) {
    start = it->second;
  }
  // The empty id skips no instance unless one is stored with an empty id, so every stored port is
  // excluded.
  return ports::FindNextAvailableWithExclusions(start, BookedPorts(""));
}

// Checks run in order (range, stored instances, the system), and the first failure is returned; if
// listing fails, the stored-instance check is skipped.
Status Manager::ValidatePort(int64_t port, const std::string& exclude_id) {
  if (port < 1024 || port > 65535) {
    return Fail(Errorf("port {} is out of valid range (1024–65535)", port));
  }
  if (auto listed = store_->ListInstances()) {
    for (const domain::Instance& inst : *listed) {
      if (inst.id != exclude_id && inst.port == port) {
        return Fail(Errorf("port {} is already assigned to {}", port, Quote(inst.name)));
      }
    }
  }
  if (!ports::IsAvailable(static_cast<int>(port))) {
    return Fail(Errorf("port {} is already in use by another process on your system", port));
  }
  return Ok();
}

// Drops the error text and keeps only the pass or fail.
bool Manager::CheckPort(int64_t port, const std::string& exclude_id) {
  return ValidatePort(port, exclude_id).has_value();
}

std::string Manager::SuggestName(const domain::EngineType& engine, const std::string& version) {
  static const std::map<std::string, std::string> kLabels = {
      {"postgresql", "Postgres"}, {"redis", "Redis"}, {"mysql", "MySQL"}, {"mariadb", "MariaDB"}};
  auto it = kLabels.find(engine);
  std::string label = it != kLabels.end() ? it->second : std::string(engine);
  // For example, "postgresql" with "16" gives "Postgres 16", while an empty version or "latest"
  // gives "Postgres".
  std::string base = version.empty() || version == "latest" ? label : label + " " + version;
  return DisambiguateName(base);
}

std::string Manager::DisambiguateName(std::string_view name) {
  std::string base(TrimSpace(name));
  if (base.empty()) base = "Instance";
  auto listed = store_->ListInstances();
  if (!listed || listed->empty()) return base;
  std::unordered_set<std::string> taken;
  // Names are compared trimmed and lower-cased, so "redis" clashes with a stored " Redis ".
  for (const domain::Instance& inst : *listed) taken.insert(ToLower(TrimSpace(inst.name)));
  if (!taken.contains(ToLower(base))) return base;
  // With "Redis" and "Redis (2)" taken, this returns "Redis (3)"; after "(999)" it falls back to
  // the current time in seconds, which is not checked against taken names.
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = fmt::format("{} ({})", base, n);
    if (!taken.contains(ToLower(candidate))) return candidate;
  }
  return fmt::format("{} ({})", base, static_cast<long long>(std::time(nullptr)));
}

Result<std::vector<std::string>> Manager::AvailableVersions(const domain::EngineType& engine) {
  if (std::shared_ptr<const manifest::Manifest> m = CurrentManifest()) {
    std::vector<std::string> versions = m->AvailableVersions(engine);
    if (!versions.empty()) return versions;
  }
  std::shared_ptr<EngineRunner> runner = Runner(engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", engine));
  auto listed = runner->AvailableVersions();
  // An adapter error or a non-empty list is returned as it is; only an empty list falls through.
  if (!listed || !listed->empty()) return listed;
  // Listed nowhere, yet a version unpacked earlier still serves: an empty
  // list tells the window that the engine cannot be had at all.
  return InstalledVersions(engine, *runner);
}

Result<domain::ConnectionDetails> Manager::ConnectionDetails(const std::string& id) {
  auto inst = store_->GetInstance(id);
  if (!inst) return Fail(inst.error());
  std::shared_ptr<EngineRunner> runner = Runner(inst->engine);
  if (!runner) return Fail(Errorf("unknown engine: {}", inst->engine));
  return runner->ConnectionDetails(*inst);
}

}  // namespace velmora::manager
