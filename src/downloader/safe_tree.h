#pragma once

// Writes archive entries into one folder and nowhere else. Every path is
// walked one element at a time from a descriptor of the folder, and no
// element is ever followed when it is a symbolic link, so neither a link that
// was there before nor one the archive itself made a moment ago can carry a
// file, folder or link outside. Modes keep their permission bits only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::downloader {

class SafeTree {
 public:
  static Result<SafeTree> Open(const std::string& root);
  SafeTree(SafeTree&& other) noexcept;
  SafeTree& operator=(SafeTree&&) = delete;
  SafeTree(const SafeTree&) = delete;
  ~SafeTree();

  // `path` is an absolute-looking path inside the root as sanitizePath gives
  // it (root + "/" + relative elements).

  // Creates the folder and its missing parents with mode 0755.
  Status MakeDirs(const std::string& path);
  // Creates (or truncates) a regular file with `mode & 0777`, creating its
  // parent folders; returns its descriptor, which the caller closes.
  Result<int> CreateFile(const std::string& path, uint32_t mode);
  // Removes whatever lies at `path` (its parent must exist); failures ignored.
  void Remove(const std::string& path);
  // Creates a symbolic link with the given text; its parent must exist.
  Status Symlink(const std::string& text, const std::string& path);

 private:
  explicit SafeTree(std::string root, int fd) : root_(std::move(root)), root_fd_(fd) {}

  // The elements of `path` below the root; empty for the root itself.
  std::vector<std::string> Elements(const std::string& path) const;
  // A descriptor of the folder holding the last element (the root for a
  // single element), walking without following links and creating missing
  // folders when `create` is set. `op` names the failing operation.
  Result<int> OpenParent(const std::vector<std::string>& elements, bool create, std::string_view op,
                         const std::string& path);
  void DropCache();

  std::string root_;
  int root_fd_ = -1;
  // The parent folder used last: archives list entries of one folder together.
  std::string cached_parent_;
  int cached_fd_ = -1;
};

}  // namespace velmora::downloader
