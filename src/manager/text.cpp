/*
 * Finds a line feed, carriage return or NUL; the length 3 keeps the NUL in the set.
 */
#include "manager/text.h"

namespace velmora::manager {

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

}  // namespace velmora::manager
