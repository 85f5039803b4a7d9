#include "base/diag.h"

#include <cstdio>
#include <exception>
#include <string>

namespace velmora {

void WriteDiagnostic(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::clearerr(stderr);
}

void RunReportingExceptions(std::string_view what, const std::function<void()>& fn) {
  std::string reason;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  try {
    std::string line = "ERROR: ";
    line.append(what);
    line += " failed: ";
    line += reason;
    line += '\n';
    WriteDiagnostic(line);
  } catch (...) {
    // Out of memory even for the line: the report is lost, the program is not.
    WriteDiagnostic("ERROR: a background task failed\n");
  }
}

}  // namespace velmora
