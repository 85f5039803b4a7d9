/*
 * Wraps POSIX and std::filesystem calls as Status or Result values whose errors name the
 * operation, the path and the errno. MkdirAll recurses to parents through DirOf. WriteFile and
 * ReplaceFile both finish through WriteAllAndClose. ReplaceFile writes a mkostemp temporary in the
 * same folder and renames it over the target. StagingDir and Rename let a caller build a folder
 * beside its final place and then move it in with one rename.
 */
#include "engines/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "paths/paths.h"

namespace velmora::engines {

// stat follows symbolic links, so a dangling link reports ENOENT.
int StatErrno(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing path ends the recursion: a folder means done, and any other kind of file fails
  // with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = DirOf(path);
  // Recursion stops at ".", at "/" or when DirOf returns the path itself. For example, "a/b/c"
  // makes "a" first, then "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (auto ok = MkdirAll(parent, mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved first because the lstat below may overwrite it.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, err));
  }
  return Ok();
}

Status WriteAllAndClose(int fd, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried, and a short write continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported as well; the descriptor is not touched again afterwards.
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // O_TRUNC drops any old content. `mode` applies only when the file is created, and O_CLOEXEC
  // keeps the descriptor out of spawned children.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return WriteAllAndClose(fd, path, content);
}

Status ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  // Unique per writer, so two writers of one file never share a temporary.
  std::string tmp = path + ".XXXXXX";
  // mkostemp replaces the six X's in `tmp` itself and opens the new file exclusively, so `tmp`
  // then holds the real name used for cleanup and for the rename.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  // Errors name the file the caller asked for; the temporary is ours.
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  // mkostemp creates the file with mode 0600, so the requested mode is set before the rename makes
  // the file visible under `path`.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("chmod", path, err));
  }
  // WriteAllAndClose has already closed `fd` on failure, so only the temporary is left to remove.
  if (Status written = WriteAllAndClose(fd, path, content); !written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // The temporary sits in the same folder as `path`, so the rename stays on one file system and
  // swaps the files in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename", tmp + " " + path, err));
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // The error code's value is reported in the errno slot.
  if (ec) return Fail(Error::FromErrno("unlinkat", path, ec.value()));
  return Ok();
}

// For "/d/data" this gives "/d/data.init".
std::string StagingDir(const std::string& data_dir) { return data_dir + ".init"; }

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", from + " " + to, errno));
  }
  return Ok();
}

Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  // closedir runs on every return path through the unique_ptr deleter.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries whose status cannot be read, such as ones removed meanwhile, are skipped.
    // AT_SYMLINK_NOFOLLOW keeps links to folders out of the list.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.push_back(std::move(name));
  }
  // readdir gives entries in no fixed order, hence the sort.
  std::sort(names.begin(), names.end());
  return names;
}

std::string DirOf(const std::string& path) {
  // Examples: "file" gives ".", "/x" gives "/", and "/a/b/" finds the slash at index 4 and gives
  // Clean("/a/b").
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return paths::Clean(path.substr(0, slash));
}

}  // namespace velmora::engines
