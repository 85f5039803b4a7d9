#pragma once

// Diagnostic lines on standard error ("INFO: ...", "ERROR: ..."). Writing one
// never fails and never throws: a closed or full standard error loses the
// line, not the program.

#include <functional>
#include <string_view>

namespace velmora {

// Writes the line as given (the caller ends it with "\n").
void WriteDiagnostic(std::string_view line);

// Runs fn; an exception escaping it is caught and reported as
// "ERROR: <what> failed: <reason>" through WriteDiagnostic. For the body of
// every background thread: an exception leaving a thread ends the process.
void RunReportingExceptions(std::string_view what, const std::function<void()>& fn);

}  // namespace velmora
