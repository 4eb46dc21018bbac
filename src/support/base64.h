#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::base64 {

// Standard alphabet (RFC 4648) with "=" padding.
std::string encode(const std::vector<std::uint8_t>& bytes);
std::string encode(std::string_view bytes);

// Strict decoding: standard alphabet, padded, no whitespace. Nothing for bad input.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velto::base64
