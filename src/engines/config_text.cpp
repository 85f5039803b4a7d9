/*
 * CheckSingleLine refuses line breaks and NUL, WriteConfigText measures every line before passing
 * the text to ReplaceFile, and two helpers quote values for postgresql.conf and my.cnf.
 */
#include "engines/config_text.h"

#include <filesystem>

#include "engines/files.h"

namespace velmora::engines {

Status CheckSingleLine(std::string_view what, std::string_view value, std::string_view file) {
  // The explicit length 3 keeps the NUL in the set; the literal alone would stop before it.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Fail(Errorf("{} cannot be written to {}: it contains a line break or NUL character",
                       what, file));
  }
  return Ok();
}

Status WriteConfigText(const std::string& path, std::string_view text) {
  size_t line = 0;
  // Lines count from 1 and are measured without their "\n": "ab\ncd" gives two 2-byte lines, and a
  // trailing "\n" adds no empty line.
  for (size_t start = 0; start < text.size();) {
    ++line;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxConfigLineBytes) {
      return Fail(Errorf("{} cannot be written: line {} is {} bytes long (at most {})",
                         std::filesystem::path(path).filename().string(), line, end - start,
                         kMaxConfigLineBytes));
    }
    start = end + 1;
  }
  return ReplaceFile(path, std::string(text));
}

std::string PgQuoteInner(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Quotes and backslashes are written twice: it's becomes it''s.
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
  // An empty value needs no quotes and is returned as is.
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
