#include "engines/config_text.h"

namespace velmora::engines {

Status CheckSingleLine(std::string_view what, std::string_view value, std::string_view file) {
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(Errorf("{} cannot be written to {}: it contains a line break or NUL character",
                       what, file));
  }
  return Ok();
}

std::string PgQuoteInner(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out;
}

namespace {

bool CnfBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r';
}

}  // namespace

std::string CnfValue(std::string_view value) {
  bool needs_quotes = value.find_first_of("#'\"\\") != std::string_view::npos ||
                      (!value.empty() && (CnfBlank(value.front()) || CnfBlank(value.back())));
  if (!needs_quotes) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace velmora::engines
