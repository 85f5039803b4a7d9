#pragma once

// Making instance values safe to place in engine configuration files. Names
// and paths come from instance records, which the user shapes; none of them
// may end a line early and start a directive of its own. Each file format
// gets the quoting it understands; a value that no quoting can carry (a line
// break or a NUL byte) is refused, and the caller writes no file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::engines {

// Fails with "<what> cannot be written to <file>: it contains a line break or
// NUL character" when `value` holds "\n", "\r" or NUL.
Status CheckSingleLine(std::string_view what, std::string_view value, std::string_view file);

// The longest line written to any engine configuration file, in bytes. Option
// readers cut long lines into pieces (MariaDB's at 4094 bytes), and a piece
// of a comment would be read as a directive of its own.
inline constexpr size_t kMaxConfigLineBytes = 1000;

// Writes a configuration file whole (mode 0644; see ReplaceFile) after checking that no line of
// `text` passes kMaxConfigLineBytes; fails with "<file> cannot be written:
// line N is L bytes long (at most 1000)" and writes nothing otherwise.
Status WriteConfigText(const std::string& path, std::string_view text);

// The inside of a single-quoted postgresql.conf value: "'" doubled, "\"
// doubled (the server reads backslash escapes inside quotes).
std::string PgQuoteInner(std::string_view value);

// A my.cnf option value. Plain values are written as they are; a value that
// the option-file reader would cut or change (a "#" comment, quotes,
// backslashes, blanks at either end) is wrapped in double quotes with "\"
// and '"' escaped, which the reader undoes.
std::string CnfValue(std::string_view value);

}  // namespace velmora::engines
