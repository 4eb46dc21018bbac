#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/base64.h"

// How backend values cross the bridge: one JSON value per argument or result.
namespace velto::bridge {

// Ordered, so records reach the page with their members in the order the backend wrote them.
using Json = nlohmann::ordered_json;

// JSON text of a value. Texts that came from disk or the page may hold bytes that are not
// UTF-8; they are replaced rather than failing the whole message.
inline std::string toText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A byte list travels as standard Base64 text with padding.
struct Bytes {
  std::vector<std::uint8_t> data;
};

// A map from text to any JSON value ("options" records of the page).
using AnyMap = Json;

template <typename T, typename = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr const char* kind = "a text";
  static std::optional<std::string> decode(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
  }
  static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static constexpr const char* kind = "a flag";
  static std::optional<bool> decode(const Json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
  }
  static Json encode(bool v) { return v; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* kind = std::is_signed_v<T> ? "an integer" : "an unsigned integer";
  static std::optional<T> decode(const Json& j) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
      if constexpr (std::is_signed_v<T>) {
        if (v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      }
      return static_cast<T>(v);
    }
    return std::nullopt;
  }
  static Json encode(T v) { return v; }
};

template <>
struct Codec<std::vector<std::string>> {
  static constexpr const char* kind = "a list of texts";
  static std::optional<std::vector<std::string>> decode(const Json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& item : j) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  static Json encode(const std::vector<std::string>& v) { return v; }
};

template <>
struct Codec<Bytes> {
  static constexpr const char* kind = "Base64 text";
  static std::optional<Bytes> decode(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    auto bytes = base64::decode(j.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return Bytes{std::move(*bytes)};
  }
  static Json encode(const Bytes& v) { return base64::encode(v.data); }
};

template <>
struct Codec<std::map<std::string, std::string>> {
  static constexpr const char* kind = "an object of texts";
  static std::optional<std::map<std::string, std::string>> decode(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) return std::nullopt;
      out.emplace(key, value.get<std::string>());
    }
    return out;
  }
  static Json encode(const std::map<std::string, std::string>& v) { return v; }
};

template <>
struct Codec<Json> {
  static constexpr const char* kind = "an object";
  static std::optional<Json> decode(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    return j;
  }
  static Json encode(const Json& v) { return v; }
};

// Records: anything nlohmann can turn into JSON through a `to_json` of its own. They only
// travel from the backend to the page.
template <typename T>
struct Codec<T, std::enable_if_t<std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                                 !std::is_same_v<T, Json>>> {
  static Json encode(const T& v) {
    Json j;
    to_json(j, v);
    return j;
  }
};

}  // namespace velto::bridge
