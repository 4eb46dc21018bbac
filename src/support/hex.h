#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto::hex {

// Lower-case hexadecimal, two digits per byte.
std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) {
  return encode(bytes.data(), bytes.size());
}
inline std::string encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Decodes pairs of hexadecimal digits (either case) from the start of `text` and stops at
// the first pair that is not one; an odd last digit is ignored.
std::vector<std::uint8_t> decodePrefix(std::string_view text);

}  // namespace velto::hex
