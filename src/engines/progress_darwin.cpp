#include "engines/progress.h"

namespace velmora::engines {

// No processes are read here yet: every server counts as idle, and a wait
// on it ends after the stall limit, as a wait by the clock would.

struct ServerTree::Member {
  std::int64_t pid;
};

ServerTree::ServerTree(std::int64_t pid) : pid_(pid) {}
ServerTree::ServerTree(ServerTree&&) noexcept = default;
ServerTree& ServerTree::operator=(ServerTree&&) noexcept = default;
ServerTree::~ServerTree() = default;

WorkSample ServerTree::Look() { return WorkSample{.at = std::chrono::steady_clock::now()}; }
std::vector<std::int64_t> ServerTree::Alive() const { return {}; }
bool ServerTree::Gone() const { return true; }
bool ServerTree::WaitGone(std::chrono::milliseconds /*limit*/) const { return true; }
int ServerTree::Signal(int /*sig*/) const { return 0; }
bool ServerTree::Pinned() const { return false; }

std::uint64_t ProcFilesRead() { return 0; }

}  // namespace velmora::engines
