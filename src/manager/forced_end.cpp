/*
 * Words a server the manager had to end by force as an error wrapping kEndedByForce, and joins
 * failure texts into one line.
 */
#include "manager/forced_end.h"

#include "manager/manager.h"

namespace velmora::manager {

Error ForcedEnd(std::chrono::milliseconds idle) {
  // The idle time shows in whole seconds, truncated: 2500 ms reads as 2 s.
  return Wrapf(Error(std::string(kEndedByForce)),
               "server ended by force after {} s without progress; changes since its last save "
               "may be lost",
               std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

}  // namespace velmora::manager
