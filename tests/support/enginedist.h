#pragma once

// The local engine distribution for tests: real PostgreSQL, MariaDB and Redis
// archives packed from this machine's Debian packages (tools/enginedist), served
// over HTTP on 127.0.0.1 by velmora-distserver.
//
//   auto dist = velmora::testing::EngineDist::Start();   // builds once, serves
//   ASSERT_TRUE(dist) << dist.error().Text();
//   const auto* pg = (*dist)->Find("postgresql");         // the tar.gz archive
//   downloader::Download(pg->url, pg->sha256, install_dir, nullptr);
//   setenv("VELMORA_MANIFEST_URL", (*dist)->ManifestUrl().c_str(), 1);
//   EXPECT_EQ((*dist)->CountGets(pg->url_path), 1);
//
// Building: the first Start() in a process runs tools/enginedist/build.sh into
// BUILD/enginedist (BUILD being the CMake build tree). The archives are cached
// there and rebuilt only when the Debian packages or the builder change; several
// test processes may start at once (the builder serialises them). ctest also
// runs the build once up front as the fixture "enginedist" (test
// enginedist_build); a test folder that uses this helper should require it in
// its local.cmake: `set(_test_properties FIXTURES_REQUIRED enginedist)`.
//
// Serving: each EngineDist runs its own server on a free port with its own
// root folder (Root()): the archives are linked in under binaries/ and
// manifest.json names this server's URLs. Tests may add files to Root(); they
// are served as they are. The destructor stops the server (its whole process
// group) and removes the root folder. The server also ends when the thread
// that started it ends (the kernel's parent-death signal follows the thread):
// start it from one that outlives its use, such as the main thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace velmora::testing {

// One archive of the distribution.
struct EngineArchive {
  std::string engine;    // "postgresql", "mariadb" or "redis"
  std::string version;   // the Debian package's upstream version, e.g. "15.18"
  std::string format;    // "tar.gz" or "zip"
  std::string top;       // the archive's single top folder, e.g. "postgresql-15.18"
  std::string file;      // absolute path of the archive file
  std::string url_path;  // path on the server, e.g. "/binaries/postgresql/15.18/linux-amd64.tar.gz"
  std::string url;       // full URL on this server
  std::string sha256;    // lower-case hex digest of the file
  int64_t size = 0;
};

// One request the server received, in arrival order.
struct ServedRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // request path
  std::string range;   // the Range header, empty when none was sent
};

class EngineDist {
 public:
  // Builds the distribution if needed and starts a server for it.
  static Result<std::unique_ptr<EngineDist>> Start();
  ~EngineDist();
  EngineDist(const EngineDist&) = delete;
  EngineDist& operator=(const EngineDist&) = delete;

  // BUILD/enginedist, where the shared archives live.
  static std::string DistDir();
  // The platform key the archives were built for ("linux-amd64" here).
  const std::string& Platform() const { return platform_; }

  std::string BaseUrl() const;      // "http://127.0.0.1:PORT"
  std::string ManifestUrl() const;  // BaseUrl() + "/manifest.json"
  int Port() const { return port_; }
  const std::string& Root() const { return root_; }

  // Every archive; tar.gz for each engine, and Redis also as zip.
  const std::vector<EngineArchive>& Archives() const { return archives_; }
  // The archive of an engine in a format ("tar.gz" when empty); nullptr if none.
  const EngineArchive* Find(std::string_view engine, std::string_view format = "") const;

  // Rewrites Root()/manifest.json: one version per engine, newest first, with
  // this server's URLs. The format of each engine's entry is "tar.gz", or the
  // one given in `formats` (engine -> "zip"). Start() writes it with Redis as zip.
  Status WriteManifest(const std::map<std::string, std::string>& formats = {{"redis", "zip"}});

  // Requests received so far (each is logged before it is answered).
  std::vector<ServedRequest> Requests() const;
  // Number of GET requests for one path.
  int CountGets(std::string_view path) const;
  // Forgets the requests received so far.
  void ClearRequests();

 private:
  EngineDist() = default;

  std::string platform_;
  std::string root_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<EngineArchive> archives_;
};

}  // namespace velmora::testing
