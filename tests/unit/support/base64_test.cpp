#include "support/base64.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// RFC 4648 section 10 test vectors.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(plain), encoded);
    auto decoded = base64::decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> bytes(512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::string text = base64::encode(bytes);
  // 512 bytes: 684 characters, the last quantum padded with one "=".
  EXPECT_EQ(text.size(), 684u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64::decode(text), bytes);
}

TEST(Base64, RefusesMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm 9v",
                          "Zg==Zg==", "=Zg=", "Zh==", "Zm9=", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace velto
