#pragma once

// What a careless user, a broken disk or a hostile local process may leave
// where the app keeps a small state file, and a bound for calls that could
// block or fill the memory on one, so that such a fault makes a test fail
// rather than hang.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

enum class Planted {
  kFifo,           // an open for reading waits for a writer
  kLinkToDevZero,  // never ends
  kLinkToFile,     // a readable regular file, reached through a link
  kFolder,
  kHugeFile,  // 1 GiB, sparse: costs no disk, only whoever reads it whole
};

// Every kind, for tables of cases.
const std::vector<Planted>& AllPlanted();
std::string PlantedName(Planted what);

// Puts `what` at `path`, whose folder exists. A link to a file points to
// `path` + ".target", which holds `target_text`. Returns "" or what failed.
std::string Plant(Planted what, const std::string& path, const std::string& target_text = "");

// Runs `call` on a thread and waits up to `limit` for it to return. When it
// does not, the test fails and each of `fifos` is opened for writing and for
// reading, which lets a reader or a writer blocked on it go on; a call that
// still does not return ends the test program with status 1.
void CallWithin(std::chrono::milliseconds limit, const std::function<void()>& call,
                const std::vector<std::string>& fifos = {});

}  // namespace velmora::testing
