#include "shell/opener.h"

#include <string>
#include <utility>

#include "shell/url_safety.h"

namespace velmora::shell {

Status BrowserOpener::Open(std::string_view url) const {
  if (!IsSafeBrowserUrl(url)) return Fail(Error("unsafe address refused"));
  // The opener's error names the address already ("failed to open ...").
  return opener_->Open(std::string(url));
}

}  // namespace velmora::shell
