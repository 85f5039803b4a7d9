#include "shell/opener.h"

#include <string>
#include <utility>

#include "shell/url_safety.h"

namespace velmora::shell {

Status BrowserOpener::Open(std::string_view url) const {
  if (!IsSafeBrowserUrl(url)) return Fail(Error("unsafe address refused"));
  if (auto opened = opener_->Open(std::string(url)); !opened) {
    return Fail(Wrap("open in browser: ", std::move(opened.error())));
  }
  return Ok();
}

}  // namespace velmora::shell
