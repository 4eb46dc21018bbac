#include "support/hex.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Hex, EncodesLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex::encode(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex::encode(std::string_view()), "");
}

TEST(Hex, DecodingStopsAtTheFirstPairThatIsNotHex) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"00ffA0", {0x00, 0xff, 0xa0}},
      {"0102zz03", {0x01, 0x02}},
      {"01g2", {0x01}},
      {"abc", {0xab}},
      {"", {}},
      {"x0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex::decodePrefix(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace velto
