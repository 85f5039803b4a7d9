#pragma once

// Conversions between the page's JSON values and the C++ types of bound
// methods. Arguments are checked strictly by JSON type; a JSON null stands for
// the type's empty value (the page sends null for an argument it leaves out).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::bridge {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// "a string", "a number", ... as the page would name what it sent.
std::string_view DescribeJsonType(const nlohmann::ordered_json& value);

// nlohmann's exception text without its "[json.exception.x.y] " tag.
std::string CleanJsonError(std::string_view what);

inline Error Mismatch(std::string_view expected, const nlohmann::ordered_json& got) {
  return Errorf("expected {}, got {}", expected, DescribeJsonType(got));
}

}  // namespace detail

// Converts one argument. Supported: nlohmann::ordered_json (as sent), std::string, bool,
// integers (range-checked, no fractions), floating point, std::optional<T>,
// std::vector<T>, and every type with an nlohmann from_json.
template <typename T>
Result<T> FromJsonArg(const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = FromJsonArg<typename T::value_type>(value);
    if (!inner) return Fail(std::move(inner.error()));
    return T{std::move(*inner)};
  } else {
    if constexpr (std::is_default_constructible_v<T>) {
      if (value.is_null()) return T{};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return Fail(detail::Mismatch("a string", value));
      return value.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return Fail(detail::Mismatch("a boolean", value));
      return value.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (value.is_number_unsigned()) {
        auto v = value.template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return Fail(Errorf("number {} is out of range", v));
        }
        return static_cast<T>(v);
      }
      if (value.is_number_integer()) {
        auto v = value.template get<std::int64_t>();
        if (!std::in_range<T>(v)) return Fail(Errorf("number {} is out of range", v));
        return static_cast<T>(v);
      }
      if (value.is_number_float()) {
        double d = value.template get<double>();
        // JSON has one number type; 8080.0 is still a whole number.
        if (!(d >= -9.0e18 && d <= 9.0e18) || d != std::trunc(d)) {
          return Fail(Errorf("expected a whole number, got {}", d));
        }
        auto v = static_cast<std::int64_t>(d);
        if (!std::in_range<T>(v)) return Fail(Errorf("number {} is out of range", v));
        return static_cast<T>(v);
      }
      return Fail(detail::Mismatch("a whole number", value));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value.is_number()) return Fail(detail::Mismatch("a number", value));
      return value.template get<T>();
    } else if constexpr (detail::IsVector<T>::value) {
      if (!value.is_array()) return Fail(detail::Mismatch("an array", value));
      T out;
      out.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = FromJsonArg<typename T::value_type>(value[i]);
        if (!item) return Fail(Wrap(fmt::format("element {}: ", i + 1), std::move(item.error())));
        out.push_back(std::move(*item));
      }
      return out;
    } else {
      // A plain record travels as a JSON object.
      if constexpr (std::is_aggregate_v<T>) {
        if (!value.is_object()) return Fail(detail::Mismatch("an object", value));
      }
      try {
        return value.template get<T>();
      } catch (const json::exception& e) {
        return Fail(Error(detail::CleanJsonError(e.what())));
      }
    }
  }
}

// Converts a bound method's result for the page; an empty optional is null.
template <typename T>
nlohmann::ordered_json ToJsonResult(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::IsOptional<V>::value) {
    if (!value.has_value()) return nullptr;
    return ToJsonResult(*std::forward<T>(value));
  } else {
    return nlohmann::ordered_json(std::forward<T>(value));
  }
}

}  // namespace velmora::bridge
