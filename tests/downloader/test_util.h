#pragma once

// Shared pieces of the downloader tests: a programmable local HTTP server,
// archives written with libarchive, and snapshots of folder trees.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "support/files.h"

namespace velmora::downloader::testutil {

namespace fs = std::filesystem;

using velmora::testing::ReadFile;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// An HTTP server on 127.0.0.1 with a free port. Register handlers on
// server(), then Start(); the destructor stops it and joins its thread.
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer() { Stop(); }

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket already listens: connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not entered its loop yet.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Answers a request with `body`, honouring a "bytes=N-" range the way the
// distribution servers do (206 from N, 416 at or past the end). The handler
// answers the range itself, so the library's own range cutting is switched off.
inline void ServeBytes(const httplib::Request& req, httplib::Response& res,
                       const std::string& body) {
  std::string range = req.get_header_value("Range");
  const_cast<httplib::Request&>(req).ranges.clear();
  if (range.starts_with("bytes=") && range.back() == '-') {
    size_t from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= body.size()) {
      res.status = 416;
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
    res.set_content(body.substr(from), "application/octet-stream");
    return;
  }
  res.status = 200;
  res.set_content(body, "application/octet-stream");
}

// One entry of an archive written by WriteArchive.
struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice, kBlockDevice, kFifo };
  std::string name;
  Kind kind = kFile;
  std::string data;  // file content, or the link's text / hard link's target
  int mode = 0644;
};

inline Entry File(std::string name, std::string data, int mode = 0644) {
  return {std::move(name), Entry::kFile, std::move(data), mode};
}
inline Entry Dir(std::string name, int mode = 0755) {
  return {std::move(name), Entry::kDir, "", mode};
}
inline Entry Link(std::string name, std::string text) {
  return {std::move(name), Entry::kSymlink, std::move(text), 0777};
}
inline Entry HardLink(std::string name, std::string target) {
  return {std::move(name), Entry::kHardlink, std::move(target), 0644};
}

// Writes a gzip-compressed tar (zip = false) or a zip archive. Returns false
// when the format cannot hold one of the entries (the zip writer refuses
// devices, for instance); `refused` then names it.
inline bool WriteArchive(const std::string& path, bool zip, const std::vector<Entry>& entries,
                         std::string* refused = nullptr) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  bool ok = true;
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        archive_entry_set_size(ae, 0);
        break;
      case Entry::kCharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case Entry::kBlockDevice:
        archive_entry_set_filetype(ae, AE_IFBLK);
        archive_entry_set_rdev(ae, makedev(7, 0));
        break;
      case Entry::kFifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    int rc = archive_write_header(a, ae);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      ok = false;
      if (refused) *refused = e.name + ": " + archive_error_string(a);
    } else if (e.kind == Entry::kFile && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
    if (!ok) break;
  }
  archive_write_close(a);
  archive_write_free(a);
  return ok;
}

// Everything about a tree that an escape could change: per path its kind,
// permission bits, link count, size, content or link text.
inline std::map<std::string, std::string> Snapshot(const fs::path& root,
                                                   const std::vector<fs::path>& excluded = {}) {
  std::map<std::string, std::string> out;
  std::vector<fs::path> todo = {root};
  while (!todo.empty()) {
    fs::path dir = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      fs::path p = it->path();
      bool skip = false;
      for (const auto& x : excluded) skip = skip || p == x;
      if (skip) continue;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      std::string desc = "mode=" + std::to_string(st.st_mode) +
                         " nlink=" + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_nlink) +
                         " size=" + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
      if (S_ISLNK(st.st_mode)) {
        desc += " link=" + fs::read_symlink(p, ec).string();
      } else if (S_ISREG(st.st_mode)) {
        desc += " data=" + std::to_string(std::hash<std::string>{}(ReadFile(p)));
      } else if (S_ISDIR(st.st_mode)) {
        todo.push_back(p);
      }
      // Lexical: following links here could loop or leave the tree.
      out[p.lexically_relative(root).string()] = desc;
    }
  }
  return out;
}

}  // namespace velmora::downloader::testutil
