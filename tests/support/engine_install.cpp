/*
 * Installs a real engine from one local distribution server shared by every call in the test
 * process: the first call starts the server and later calls reuse it.
 */
#include "support/engine_install.h"

#include <memory>
#include <mutex>

#include "downloader/downloader.h"
#include "paths/paths.h"
#include "support/enginedist.h"

namespace velmora::testing {
namespace {

Result<EngineDist*> SharedDist() {
  static std::mutex mu;
  static std::unique_ptr<EngineDist> dist;
  std::lock_guard lock(mu);
  // When a start fails, dist stays empty, so the next call tries again instead of caching the
  // failure.
  if (!dist) {
    auto started = EngineDist::Start();
    if (!started) return Fail(Wrap("engine distribution: ", started.error()));
    dist = std::move(*started);
  }
  return dist.get();
}

}  // namespace

Result<std::string> InstallEngine(std::string_view engine, std::string_view format) {
  auto dist = SharedDist();
  if (!dist) return Fail(dist.error());
  // An empty format selects the tar.gz archive.
  const EngineArchive* archive = (*dist)->Find(engine, format);
  if (archive == nullptr) return Fail(Errorf("no {} archive in the engine distribution", engine));
  std::string install = paths::EnginePath(engine, archive->version);
  if (auto ok = downloader::Download(archive->url, archive->sha256, install, nullptr); !ok) {
    return Fail(ok.error());
  }
  return archive->version;
}

}  // namespace velmora::testing
