#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bridge/codec.h"
#include "support/result.h"

namespace velto::bridge {

// The outcome of one call as the page sees it: resolved (with a value or with nothing) or
// rejected with an error text.
struct Reply {
  bool resolved = true;
  std::optional<Json> value;  // nothing: the promise resolves with undefined
  std::string error;          // the rejection text when !resolved

  static Reply nothing() { return {}; }
  static Reply with(Json v) { return {true, std::move(v), {}}; }
  static Reply rejected(std::string text) { return {false, std::nullopt, std::move(text)}; }
};

// A result the method computes but the page must not receive (for instance a key object
// beside its text): the promise resolves with nothing.
template <typename T>
struct Withheld {
  T value;
};

namespace detail {

template <typename R>
Reply toReply(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    return result.isOk() ? Reply::nothing() : Reply::rejected(result.error().text);
  } else if constexpr (requires { typename T::ValueType; }) {
    if (!result.isOk()) return Reply::rejected(result.error().text);
    return Reply::with(Codec<typename T::ValueType>::encode(result.value()));
  } else {
    return Reply::with(Codec<T>::encode(result));
  }
}

template <typename T>
struct IsWithheld : std::false_type {};
template <typename T>
struct IsWithheld<Withheld<T>> : std::true_type {};

}  // namespace detail

// The table of bound methods, independent of any transport. Each call is checked for
// arity and argument kinds before the method runs; a call that fails the checks is
// rejected and the method is never entered.
class Registry {
 public:
  using Invoker = std::function<Reply(const Json& args)>;

  template <typename R, typename... A>
  void bind(const std::string& name, std::function<R(A...)> method) {
    methods_[name] = [name, method = std::move(method)](const Json& args) -> Reply {
      return invokeChecked<R, std::decay_t<A>...>(name, method, args,
                                                  std::index_sequence_for<A...>{});
    };
  }

  template <typename F>
  void bind(const std::string& name, F method) {
    bind(name, std::function(std::move(method)));
  }

  bool has(const std::string& name) const { return methods_.count(name) > 0; }
  std::vector<std::string> names() const;

  // Runs the call on the calling thread. `args` must be a JSON array. Never throws: a fault
  // inside a method becomes a rejection.
  Reply call(const std::string& name, const Json& args) const;

 private:
  template <typename R, typename... A, typename M, std::size_t... I>
  static Reply invokeChecked(const std::string& name, const M& method, const Json& args,
                             std::index_sequence<I...>) {
    constexpr std::size_t arity = sizeof...(A);
    if (!args.is_array() || args.size() != arity) {
      return Reply::rejected(name + " takes " + std::to_string(arity) + " argument" +
                             (arity == 1 ? "" : "s") + ", got " +
                             std::to_string(args.is_array() ? args.size() : 0));
    }
    std::tuple<std::optional<A>...> decoded{Codec<A>::decode(args[I])...};
    std::optional<std::size_t> bad;
    ((bad = (!bad && !std::get<I>(decoded)) ? std::optional<std::size_t>{I} : bad), ...);
    if (bad) {
      static constexpr const char* kinds[] = {Codec<A>::kind..., ""};
      return Reply::rejected(name + ": argument " + std::to_string(*bad + 1) + " must be " +
                             kinds[*bad]);
    }
    if constexpr (std::is_void_v<R>) {
      method(std::move(*std::get<I>(decoded))...);
      return Reply::nothing();
    } else if constexpr (detail::IsWithheld<R>::value) {
      method(std::move(*std::get<I>(decoded))...);
      return Reply::nothing();
    } else {
      return detail::toReply(method(std::move(*std::get<I>(decoded))...));
    }
  }

  std::map<std::string, Invoker> methods_;
};

}  // namespace velto::bridge
