#pragma once

// The one error type of the backend. An Error is a value: the full text the
// caller sees, plus the error it wraps (if any), so a chain such as
// "download: integrity check failed: checksum mismatch" keeps every link.
//
//   Error("manifest not loaded")                     a leaf
//   Wrap("open store: ", cause)                       "open store: " + cause
//   Wrapf(cause, "initdb failed: {}\n{}", ...)         text formatted by the caller, cause kept
//   Errorf("unknown engine: {}", name)               a formatted leaf
//
// Result<T> is std::expected<T, Error>; Status is Result<void>.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system failure, worded like "open /a/b: no such file or directory".
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  const std::string& Text() const { return text_; }
  // The wrapped error, or nullptr for a leaf.
  const Error* Cause() const { return cause_.get(); }
  // The errno of a system failure anywhere in the chain, else 0.
  int SysErrno() const;
  // True when this error or any cause has exactly this text (a sentinel).
  bool Is(std::string_view text) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

// "prefix" + cause's text, with the cause kept.
inline Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

// A text formatted by the caller (it usually includes cause.Text()), cause kept.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Success value for Status-returning functions: `return Ok();`.
inline Status Ok() { return {}; }

// Shorthand for `return std::unexpected(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
