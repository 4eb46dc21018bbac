// The PEM codec shared by the key files.

#include "internal/dh/pem.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "unit/keys/referee.h"

namespace velto::pem {
namespace {

std::vector<std::uint8_t> sequence(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(PemEncode, WritesSixtyFourCharacterLinesEachEndedByALineFeed) {
  for (std::size_t size : {1u, 47u, 48u, 49u, 96u, 300u}) {
    const std::string text = encode("RSA PUBLIC KEY", sequence(size));
    ASSERT_EQ(text.substr(0, 31), "-----BEGIN RSA PUBLIC KEY-----\n") << size;
    ASSERT_EQ(text.substr(text.size() - 29), "-----END RSA PUBLIC KEY-----\n") << size;
    const std::string body = text.substr(31, text.size() - 31 - 29);
    const std::size_t base64Size = (size + 2) / 3 * 4;
    ASSERT_EQ(body.size(), base64Size + (base64Size + 63) / 64) << size;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::size_t lineLength = end - at;
      if (end + 1 < body.size()) {
        EXPECT_EQ(lineLength, 64u) << size;
      } else {
        EXPECT_GT(lineLength, 0u);
        EXPECT_LE(lineLength, 64u);
      }
      at = end + 1;
    }
  }
}

TEST(PemEncode, BodyDecodesWithOpenssl) {
  VELTO_REQUIRE_TOOL("openssl");
  testing::TempDir dir;
  const auto bytes = sequence(1000);
  const std::string text = encode("TEST DATA", bytes);
  testing::writeFile(dir.path() / "block.pem", text);
  // `openssl base64 -d` reads 64-character lines; the BEGIN and END lines are cut off first.
  const std::string decoded = VELTO_REFEREE(
      "sed '1d;$d' " + testing::quote(dir.str() + "/block.pem") + " | openssl base64 -d");
  EXPECT_EQ(decoded, std::string(bytes.begin(), bytes.end()));
}

TEST(PemDecode, FindsTheFirstBlockAmongOtherText) {
  const auto bytes = sequence(200);
  const std::string block = encode("PUBLIC KEY", bytes);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"exact", block},
      {"leading text", "comment line\nanother\n" + block},
      {"trailing text", block + "trailing\n"},
      {"no final line feed", block.substr(0, block.size() - 1)},
      {"CR LF line ends",
       [&] {
         std::string crlf;
         for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }()},
      {"second block ignored", block + encode("OTHER", sequence(5))},
      {"long body lines", "-----BEGIN PUBLIC KEY-----\n" +
                              [&] {
                                std::string body;
                                for (char c : block.substr(27, block.size() - 27 - 25)) {
                                  if (c != '\n') body += c;
                                }
                                return body;
                              }() +
                              "\n-----END PUBLIC KEY-----\n"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeFirst(c.text);
    ASSERT_TRUE(decoded.isOk()) << c.name << ": " << decoded.error().text;
    EXPECT_EQ(decoded.value().type, "PUBLIC KEY") << c.name;
    EXPECT_EQ(decoded.value().der, bytes) << c.name;
  }
}

TEST(PemDecode, RefusesDamagedBlocksWithAClearError) {
  const std::string good = encode("RSA PUBLIC KEY", sequence(61));
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty text", "", "no PEM block found"},
      {"plain text", "just some words\n", "no PEM block found"},
      {"BEGIN line without dashes", replaced("-----BEGIN RSA PUBLIC KEY-----", "BEGIN RSA"),
       "no PEM block found"},
      {"no END line", good.substr(0, good.find("-----END")),
       "PEM block \"RSA PUBLIC KEY\" has no END line"},
      {"END of another type", replaced("END RSA PUBLIC KEY", "END PUBLIC KEY"),
       "PEM block \"RSA PUBLIC KEY\" ends with the END line of \"PUBLIC KEY\""},
      {"headers", replaced("-----\n", "-----\nProc-Type: 4,ENCRYPTED\n\n"),
       "PEM block \"RSA PUBLIC KEY\" has headers, which are not supported"},
      {"character outside Base64", replaced("-----\n", "-----\n*"),
       "PEM block \"RSA PUBLIC KEY\" is not valid Base64"},
      {"cut Base64", replaced("=\n", "\n"), "PEM block \"RSA PUBLIC KEY\" is not valid Base64"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "PEM block \"X\" is empty"},
      {"BEGIN inside the block", replaced("-----END", "-----BEGIN X-----\n-----END"),
       "PEM block \"RSA PUBLIC KEY\" has no END line"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeFirst(c.text);
    ASSERT_FALSE(decoded.isOk()) << c.name;
    EXPECT_EQ(decoded.error().text, c.error) << c.name;
  }
}

}  // namespace
}  // namespace velto::pem
