// Where archive entries land, and the lift of a wrapper folder.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>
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

// A lookup through more links than this fails in the system too
// (ELOOP), so a link that needs more never leads anywhere.
constexpr int kMaxLinkHops = 40;

std::string Under(const std::string& root, const std::vector<std::string>& elements) {
  std::string out = root;
  for (const auto& e : elements) {
    out += '/';
    out += e;
  }
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  std::error_code ec;
  std::filesystem::path text = std::filesystem::read_symlink(path, ec);
  if (ec) return Fail(Error::FromErrno("readlink", path, ec.value()));
  return text.string();
}

// Follows the link text `text`, found in the folder `dir` (elements below
// the root), element by element as the system would once the tree sits at
// `final_dir`, expanding every link met on the way. False when the way leaves
// the tree: a ".." above its top, an absolute text naming anything outside
// `final_dir`, or a link that cannot be read.
bool LeadsInside(const std::string& root, const std::string& final_dir,
                 std::vector<std::string> dir, const std::string& text) {
  const std::vector<std::string_view> top = PathElements(final_dir);
  std::deque<std::string> todo;
  // Puts a link's text in front of what is left to follow.
  auto expand = [&](const std::string& t) {
    std::vector<std::string_view> parts = PathElements(t);
    if (t.starts_with('/')) {
      // Only the final folder's own spelling leads back into the tree.
      if (parts.size() < top.size() || !std::equal(top.begin(), top.end(), parts.begin())) {
        return false;
      }
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(top.size()));
      dir.clear();
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!expand(text)) return false;
  int hops = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (dir.empty()) return false;
      dir.pop_back();
      continue;
    }
    dir.push_back(std::move(name));
    const std::string path = Under(root, dir);
    struct stat st {};
    // A folder, a file or nothing at all is taken as named; only links turn.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    dir.pop_back();
    if (++hops > kMaxLinkHops) return true;
    auto next = ReadLink(path);
    if (!next || !expand(*next)) return false;
  }
  return true;
}

}  // namespace

Status CheckLinksStayInside(const std::string& root, const std::string& final_dir) {
  const std::string final_clean = paths::Clean(final_dir);
  std::vector<std::vector<std::string>> folders = {{}};
  while (!folders.empty()) {
    std::vector<std::string> dir = std::move(folders.back());
    folders.pop_back();
    auto names = List(Under(root, dir));
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      std::vector<std::string> entry = dir;
      entry.push_back(n);
      const std::string path = Under(root, entry);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", path, errno));
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(entry));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) continue;
      auto text = ReadLink(path);
      if (!text) return Fail(text.error());
      if (!LeadsInside(root, final_clean, dir, *text)) {
        return Fail(Errorf("symbolic link {} -> {} leads outside {}", Under(final_clean, entry),
                           *text, final_clean));
      }
    }
  }
  return Ok();
}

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
