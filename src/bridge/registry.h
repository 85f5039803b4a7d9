#pragma once

// The methods the page may call, by name. The registry is the bridge's
// allow-list: the page sees exactly these names, and a call of any other name
// or with an argument list that does not fit is refused with a clear message.
//
//   bridge::Registry methods;
//   methods.Add("GetAppVersion", [] { return std::string("0.2.1-beta"); });
//   methods.Add("GetInstance", [&](std::string id) { return mgr.GetInstance(id); });
//   methods.Add("StartInstance", &App::StartInstance, &app);
//
// A typed method may return void, Status, a value, or Result<value>; its
// arguments are converted from JSON with FromJsonArg. Methods run on many
// threads at once, so a callable must be const-callable. Fill the registry before
// the shell runs; after that it is only read, from many threads at once.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/convert.h"

namespace velmora::bridge {

namespace detail {

template <typename F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (*)(A...)> {};

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<std::expected<T, Error>> : std::true_type {};

// Converts every argument, stopping at the first that does not fit.
template <typename Args, std::size_t... I>
Result<Args> ConvertArgs(const nlohmann::ordered_json& args, std::index_sequence<I...>) {
  Args out;
  std::optional<Error> failure;
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (failure) return;
    auto v = FromJsonArg<std::tuple_element_t<N, Args>>(args[N]);
    if (!v) {
      failure = Wrap(fmt::format("argument {}: ", N + 1), std::move(v.error()));
      return;
    }
    std::get<N>(out) = std::move(*v);
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;  // no arguments: the fold above is empty
  if (failure) return Fail(std::move(*failure));
  return out;
}

template <typename R, typename Call>
Result<nlohmann::ordered_json> InvokeForJson(Call&& call) {
  if constexpr (std::is_void_v<R>) {
    call();
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (IsExpected<R>::value) {
    R r = call();
    if (!r) return Fail(std::move(r.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return ToJsonResult(std::move(*r));
    }
  } else {
    return ToJsonResult(call());
  }
}

}  // namespace detail

class Registry {
 public:
  // Takes the argument array as sent; the registry has already checked that
  // it holds exactly `arity` elements.
  using Handler = std::function<Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)>;

  // Registering the same name twice is a programming error (std::logic_error).
  void AddRaw(std::string name, std::size_t arity, Handler handler);

  template <typename F>
  void Add(std::string name, F fn) {
    using Traits = detail::FnTraits<std::decay_t<F>>;
    using Args = typename Traits::Args;
    using R = typename Traits::Return;
    constexpr std::size_t kArity = std::tuple_size_v<Args>;
    std::string prefix = name + ": ";
    AddRaw(std::move(name), kArity,
           [fn = std::move(fn), prefix = std::move(prefix)](
               const nlohmann::ordered_json& args) -> Result<nlohmann::ordered_json> {
             auto converted = detail::ConvertArgs<Args>(args, std::make_index_sequence<kArity>{});
             if (!converted) return Fail(Wrap(prefix, std::move(converted.error())));
             return detail::InvokeForJson<R>(
                 [&]() -> R { return std::apply(fn, std::move(*converted)); });
           });
  }

  // A member function of `object`, which must outlive the registry's use.
  template <typename C, typename M>
  requires std::is_member_function_pointer_v<M>
  void Add(std::string name, M method, C* object) {
    using Traits = detail::FnTraits<M>;
    AddBound(std::move(name), method, object, static_cast<typename Traits::Args*>(nullptr));
  }

  bool Has(std::string_view name) const;
  // Every registered name, sorted.
  std::vector<std::string> Names() const;

  // Runs the method `name` with `args` (a JSON array). Unknown names, argument
  // lists of the wrong length or type, and exceptions escaping the method all
  // come back as errors.
  Result<nlohmann::ordered_json> Call(std::string_view name,
                                      const nlohmann::ordered_json& args) const;

 private:
  template <typename C, typename M, typename... A>
  void AddBound(std::string name, M method, C* object, std::tuple<A...>*) {
    Add(std::move(name), [method, object](A... a) { return (object->*method)(std::move(a)...); });
  }

  struct Entry {
    std::size_t arity;
    Handler handler;
  };
  std::map<std::string, Entry, std::less<>> methods_;
};

}  // namespace velmora::bridge
