// Where archive entries land, and the lift of a wrapper folder.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "downloader/internal.h"
#include "paths/paths.h"

namespace velmora::downloader {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Names in a folder, sorted; an error when it cannot be listed.
Result<std::vector<std::string>> List(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next > pos) out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

Result<std::string> RelativePath(std::string_view base, std::string_view target) {
  std::string b = paths::Clean(base), t = paths::Clean(target);
  if (b == t) return std::string(".");
  bool b_abs = StartsWith(b, "/"), t_abs = StartsWith(t, "/");
  if (b_abs != t_abs) return Fail(Errorf("Rel: can't make {} relative to {}", target, base));
  std::vector<std::string_view> be = b == "." ? std::vector<std::string_view>{} : PathElements(b);
  std::vector<std::string_view> te = t == "." ? std::vector<std::string_view>{} : PathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A relative base that climbs ("..") further than the target cannot be undone.
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return Fail(Errorf("Rel: can't make {} relative to {}", target, base));
  }
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += "/";
    out += te[i];
  }
  return out;
}

std::string sanitizePath(const std::string& target, const std::string& name) {
  std::string cleaned = paths::Clean("/" + name);
  std::string joined = paths::Join({target, cleaned});
  auto rel = RelativePath(target, joined);
  if (!rel || StartsWith(*rel, "..") || StartsWith(*rel, "/")) return "";
  return joined;
}

Status normalizeExtractedDir(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/bin").c_str(), &st) == 0) return Ok();
  auto names = List(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> candidates;
  for (const auto& n : *names) {
    if (StartsWith(n, ".") || n == "__MACOSX") continue;
    if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) candidates.push_back(n);
  }
  if (candidates.size() != 1) return Ok();
  const std::string wrapper = dir + "/" + candidates.front();
  auto inner = List(wrapper);
  if (!inner) return Ok();
  for (const auto& n : *inner) {
    // A failed move leaves the entry in the wrapper.
    std::rename((wrapper + "/" + n).c_str(), (dir + "/" + n).c_str());
  }
  // Only an emptied wrapper goes; whatever could not move up is kept.
  ::rmdir(wrapper.c_str());
  return Ok();
}

}  // namespace velmora::downloader
