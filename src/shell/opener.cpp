#include "shell/opener.h"

#include <thread>
#include <utility>

#include "engines/process.h"
#include "shell/url_safety.h"

namespace velmora::shell {

Result<pid_t> BrowserOpener::Open(std::string_view url) const {
  if (!IsSafeBrowserUrl(url)) return Fail(Error("unsafe address refused"));
  engines::SpawnOptions options;
  options.path = program_;
  options.args = {std::string(url)};
  options.output = engines::OutputMode::kDiscard;
  options.process_group = engines::ProcessGroup::kOwn;
  auto child = engines::Process::Spawn(options);
  if (!child) return Fail(Wrap("open in browser: ", std::move(child.error())));
  pid_t pid = child->Pid();
  // The opener may hand over to a browser that runs for hours; nobody waits
  // for it but this thread, which keeps it from lingering as a zombie.
  std::thread([process = std::move(*child)]() mutable { (void)process.Wait(); }).detach();
  return pid;
}

}  // namespace velmora::shell
