#include "base/error.h"

#include <cctype>
#include <cstring>

namespace velmora {

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  // strerror starts with a capital ("No such file or directory"); chains read
  // in lower case throughout.
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

int Error::SysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->text_ == text) return true;
  }
  return false;
}

}  // namespace velmora
