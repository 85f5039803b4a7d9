// One download per engine version at a time: the first caller for a key owns
// the download; later callers for the same key wait for it and share its
// outcome.

#include <future>

#include <fmt/format.h>

#include "base/quote.h"
#include "downloader/downloader.h"
#include "manager/manager.h"
#include "paths/paths.h"

namespace velmora::manager {

struct Manager::DownloadJob {
  domain::EngineType engine;
  std::string version;
  Status err;  // written by the owner before done fires
  std::promise<void> fire;
  std::shared_future<void> done = fire.get_future().share();
};

namespace {

// Runs the clean-up on every way out of the owner's call, exceptions included.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

Status Manager::DownloadEngine(const domain::EngineType& engine, const std::string& version) {
  // The key becomes part of a folder name: a text that is not one of the
  // known engines never gets near one, whatever a manifest lists.
  if (!domain::IsKnownEngine(engine)) return Fail(Errorf("unknown engine {}", Quote(engine)));
  if (!CurrentManifest()) return Fail(Error("manifest not loaded; check network connection"));
  const std::string key = fmt::format("{}:{}", engine, version);

  std::shared_ptr<DownloadJob> job;
  {
    std::unique_lock lock(dl_mu_);
    if (auto it = in_flight_dl_.find(key); it != in_flight_dl_.end()) {
      std::shared_ptr<DownloadJob> running = it->second;
      downloads_joined_.fetch_add(1);
      lock.unlock();
      running->done.wait();
      return running->err;
    }
    job = std::make_shared<DownloadJob>();
    job->engine = engine;
    job->version = version;
    in_flight_dl_[key] = job;
  }
  Finally release([&] {
    std::lock_guard lock(dl_mu_);
    in_flight_dl_.erase(key);
    job->fire.set_value();
  });

  auto fail = [&](Error e) -> Status {
    job->err = Fail(e);
    Emit("download:error", nlohmann::ordered_json::array({engine, version, e.Text()}));
    return Fail(std::move(e));
  };

  std::shared_ptr<const manifest::Manifest> m = CurrentManifest();
  if (!m) return fail(Error("manifest not loaded; check network connection"));
  auto entry = m->LookupPlatformEntry(engine, version);
  if (!entry) return fail(entry.error());

  downloader::ProgressFunc progress = [this, &engine, &version](
                                          std::string_view phase, int64_t done, int64_t total,
                                          double percent, std::string_view message) {
    domain::DownloadProgress p;
    p.engine = engine;
    p.version = version;
    p.bytes_done = done;
    p.bytes_total = total;
    p.percent = percent;
    p.phase = std::string(phase);
    p.message = std::string(message);
    Emit("download:progress", nlohmann::ordered_json::array({p}));
  };
  Status result =
      download_(entry->url, entry->sha256, paths::EnginePath(engine, version), progress);
  if (!result) return fail(result.error());
  job->err = Ok();
  return Ok();
}

}  // namespace velmora::manager
