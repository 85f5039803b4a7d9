/*
 * Checks nesting depth by running nlohmann's event parser with a handler that builds nothing. Each
 * opening bracket raises a counter and each closing one lowers it; the first one past
 * kMaxJsonDepth sets a flag and returns false, which ends the walk. String and number members of a
 * top-level object reach the caller's callback as they are read.
 */
#include "base/json_depth.h"

#include <string>

#include <fmt/format.h>

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// A reader for nlohmann's event parser, which walks the text with a stack
// of its own, never by recursion.
class DepthCounter {
 public:
  explicit DepthCounter(const TopScalarFunc& on_top_scalar) : on_top_scalar_(on_top_scalar) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Scalar(v); }
  bool string(Json::string_t& v) { return Scalar(v); }
  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    // Only a top-level object sets this flag, so members of a top-level array never reach the
    // callback.
    if (depth_ == 0) top_is_object_ = true;
    return Enter();
  }
  bool key(Json::string_t& k) {
    if (depth_ == 1 && top_is_object_) key_ = k;
    return true;
  }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(); }
  bool end_array() { return Leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;  // the real parse names it
  }

 private:
  bool Enter() {
    // In `[[...]]` the 65th opening bracket on the current path brings depth_ to 65, above 64, and
    // stops the walk.
    if (++depth_ > kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  template <typename T>
  bool Scalar(const T& value) {
    if (depth_ == 1 && top_is_object_ && on_top_scalar_) on_top_scalar_(key_, Json(value));
    return true;
  }

  const TopScalarFunc& on_top_scalar_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool too_deep_ = false;
  std::string key_;
};

}  // namespace

Status CheckJsonDepth(std::string_view text, const TopScalarFunc& on_top_scalar) {
  DepthCounter counter(on_top_scalar);
  // Not strict: what follows the first value is the caller's business.
  Json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json,
                  /*strict=*/false);
  // The result of sax_parse is ignored: malformed text just ends the walk early, and Ok follows.
  if (counter.too_deep()) {
    return Fail(Errorf("JSON nested deeper than {} levels", kMaxJsonDepth));
  }
  return Ok();
}

}  // namespace velmora
