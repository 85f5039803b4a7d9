/*
 * Opens a root folder once and creates, links and removes entries beneath it with
 * descriptor-relative calls, opening each intermediate folder with O_NOFOLLOW so no element below
 * the root is passed through a symbolic link. Given paths are split into elements below the root.
 * OpenParent walks the folders before the last element, making them when asked. It caches the
 * descriptor of the last parent reached, so successive entries in one folder skip the walk. Remove
 * and Symlink drop that cache because they may change what it names. The tree owns and closes the
 * root and cached descriptors; a moved-from tree holds -1 for both.
 */
#include "downloader/safe_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "downloader/internal.h"
#include "paths/paths.h"

namespace velmora::downloader {
namespace {

// Explains why an element could not be opened as a folder.
Error WalkError(int dirfd, const std::string& name, const std::string& shown, int err,
                std::string_view op, const std::string& path) {
  struct stat st {};
  // Opening a link with O_NOFOLLOW fails with an unhelpful errno, so a link at the name gets an
  // error that names it instead.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Errorf("{} {}: refusing to go through the symbolic link {}", op, path, shown);
  }
  return Error::FromErrno(op, path, err);
}

}  // namespace

Result<SafeTree> SafeTree::Open(const std::string& root) {
  // Only elements below the root are guarded. The root path itself is opened the ordinary way and
  // must be a folder.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", root, errno));
  // Entry paths come cleaned (sanitizePath); the root must read the same way.
  return SafeTree(paths::Clean(root), fd);
}

SafeTree::SafeTree(SafeTree&& other) noexcept
    : root_(std::move(other.root_)),
      root_fd_(std::exchange(other.root_fd_, -1)),
      cached_parent_(std::move(other.cached_parent_)),
      cached_fd_(std::exchange(other.cached_fd_, -1)) {}

SafeTree::~SafeTree() {
  DropCache();
  if (root_fd_ >= 0) ::close(root_fd_);
}

void SafeTree::DropCache() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = -1;
  cached_parent_.clear();
}

std::vector<std::string> SafeTree::Elements(const std::string& path) const {
  std::string_view rel(path);
  // With root "/t", "/t/a/b" gives {"a", "b"}. A path not starting with the root text is split
  // whole.
  if (rel.starts_with(root_)) rel.remove_prefix(root_.size());
  std::vector<std::string> out;
  for (std::string_view e : PathElements(rel)) out.emplace_back(e);
  return out;
}

Result<int> SafeTree::OpenParent(const std::vector<std::string>& elements, bool create,
                                 std::string_view op, const std::string& path) {
  // With zero or one element, the parent is the root itself, which is never cached and never
  // closed here. For {"a", "b", "c"} the cache key is "a/b/".
  if (elements.size() <= 1) return root_fd_;
  std::string parent_key;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    parent_key += elements[i];
    parent_key += '/';
  }
  if (cached_fd_ >= 0 && parent_key == cached_parent_) return cached_fd_;

  int dirfd = root_fd_;
  std::string shown = root_;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string& name = elements[i];
    shown += "/" + name;
    // An existing entry is accepted here. The O_NOFOLLOW open below then refuses it if it is a
    // link or not a folder.
    if (create && ::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      Error e = Error::FromErrno(op, path, errno);
      if (dirfd != root_fd_) ::close(dirfd);
      return Fail(e);
    }
    int next = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      Error e = WalkError(dirfd, name, shown, errno, op, path);
      if (dirfd != root_fd_) ::close(dirfd);
      return Fail(e);
    }
    // Each intermediate descriptor is closed once the next one is open, so only the last folder's
    // descriptor survives the walk.
    if (dirfd != root_fd_) ::close(dirfd);
    dirfd = next;
  }
  // The returned descriptor now belongs to the cache, so callers must not close it. It stays valid
  // until the next different parent or a DropCache.
  DropCache();
  cached_parent_ = parent_key;
  cached_fd_ = dirfd;
  return dirfd;
}

Status SafeTree::MakeDirs(const std::string& path) {
  auto elements = Elements(path);
  if (elements.empty()) return Ok();
  // Walking to a child of the folder creates the folder itself on the way.
  elements.emplace_back(".");
  auto fd = OpenParent(elements, true, "mkdir", path);
  if (!fd) return Fail(fd.error());
  return Ok();
}

Result<int> SafeTree::CreateFile(const std::string& path, uint32_t mode) {
  auto elements = Elements(path);
  if (elements.empty()) return Fail(Error::FromErrno("open", path, EISDIR));
  auto dirfd = OpenParent(elements, true, "open", path);
  if (!dirfd) return Fail(dirfd.error());
  const std::string& name = elements.back();
  // An existing file at the name is truncated, a link there makes the open fail, and only the
  // permission bits of `mode` are used. The caller owns the returned descriptor.
  int fd = ::openat(*dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    mode & 0777);
  if (fd < 0) {
    return Fail(WalkError(*dirfd, name, path, errno, "open", path));
  }
  return fd;
}

void SafeTree::Remove(const std::string& path) {
  auto elements = Elements(path);
  if (elements.empty()) return;
  auto dirfd = OpenParent(elements, false, "remove", path);
  if (!dirfd) return;
  const std::string& name = elements.back();
  // Unlinking a folder fails with EISDIR or EPERM, so it is retried as rmdir, which succeeds only
  // on an empty folder. Other failures are ignored.
  if (::unlinkat(*dirfd, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    ::unlinkat(*dirfd, name.c_str(), AT_REMOVEDIR);
  }
  // What was cached may have been this very folder.
  DropCache();
}

Status SafeTree::Symlink(const std::string& text, const std::string& path) {
  auto elements = Elements(path);
  auto fail = [&](int err) { return Fail(Error::FromErrno("symlink " + text, path, err)); };
  if (elements.empty()) return fail(EEXIST);
  // Parents are not created here, so a missing folder on the way fails the link.
  auto dirfd = OpenParent(elements, false, "symlink", path);
  if (!dirfd) {
    // A missing parent reads like the failed link it is.
    if (dirfd.error().SysErrno() == ENOENT) return fail(ENOENT);
    return Fail(dirfd.error());
  }
  if (::symlinkat(text.c_str(), *dirfd, elements.back().c_str()) != 0) return fail(errno);
  DropCache();
  return Ok();
}

}  // namespace velmora::downloader
