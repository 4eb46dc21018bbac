/*
 * Converts bytes to base64 text and back. Both encode overloads feed one routine that packs each
 * three bytes into 24 bits and emits four six-bit alphabet indices, padding a short tail with "=".
 * decode reverses this through a 256-entry table built at compile time. It returns nothing for a
 * length that is not a multiple of four, a character outside the alphabet, misplaced padding or
 * nonzero bits under the padding, so bad text never yields partial bytes.
 */
#include "support/base64.h"

#include <array>

namespace velto::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value starts at -1 so decode can tell a foreign character from index 0; only the 64
// alphabet characters then get their positions.
constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kReverse = makeReverse();

std::string encodeBytes(const unsigned char* data, size_t size) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte fills 8 of the 24 bits, enough for two characters: 0x4d gives n = 0x4d0000,
  // indices 19 and 16, then two "=".
  if (size - i == 1) {
    uint32_t n = uint32_t{data[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string encode(const std::vector<std::uint8_t>& bytes) {
  return encodeBytes(bytes.data(), bytes.size());
}

std::string encode(std::string_view bytes) {
  return encodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Unpadded or truncated text, such as 6 characters, is refused before any byte is produced.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || j < 2) return std::nullopt;
        values[j] = 0;
        ++padding;
      } else {
        // A real character after "=" in the same quantum is refused.
        if (padding > 0) return std::nullopt;
        // The cast to unsigned char lets bytes above 127 index the table instead of going
        // negative.
        values[j] = kReverse[static_cast<unsigned char>(c)];
        if (values[j] < 0) return std::nullopt;
      }
    }
    uint32_t n = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                 (uint32_t(values[2]) << 6) | uint32_t(values[3]);
    // Bits below the padding must be zero, so that every text decodes one way only.
    if (padding == 1 && (n & 0xff) != 0) return std::nullopt;
    if (padding == 2 && (n & 0xffff) != 0) return std::nullopt;
    // One "=" leaves two bytes from the quantum, two leave one.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace velto::base64
