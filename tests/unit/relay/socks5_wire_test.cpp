/*
 * Tests the byte-level SOCKS5 client steps used to reach the upstream through a proxy: the
 * greeting, the check of the proxy's method choice, the CONNECT request and the parsing of the
 * proxy's reply. parseReply works incrementally on whatever has been read so far. It returns a
 * Reply with the number of bytes it consumed, an Incomplete with the total it needs so far, or an
 * Error as soon as the bytes already read rule SOCKS5 out.
 */
#include "relay/socks5_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::relay::socks5 {
namespace {

// Copies a string's bytes, including embedded zeros when the string was built with an explicit
// length.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Socks5Wire, GreetingOffersOnlyNoAuthentication) {
  // Version 5, one method offered, and that method is 0, no authentication.
  EXPECT_EQ(greeting(), (std::array<std::uint8_t, 3>{5, 1, 0}));
}

TEST(Socks5Wire, MethodChoiceMustBeNoAuthentication) {
  EXPECT_TRUE(checkMethodChoice(bytes(std::string("\x05\x00", 2))).isOk());
  struct Case {
    std::string answer;
    const char* error;
  };
  // A one-byte answer is refused outright rather than reported as incomplete; 0xff means the proxy
  // accepted none of the offered methods.
  for (const Case& c : {Case{std::string("\x05\xff", 2), "requires authentication"},
                        Case{std::string("\x05\x02", 2), "was not offered"},
                        Case{std::string("\x04\x00", 2), "does not speak SOCKS5"},
                        Case{"HT", "does not speak SOCKS5"}, Case{"\x05", "does not speak"}}) {
    const Status status = checkMethodChoice(bytes(c.answer));
    ASSERT_FALSE(status.isOk());
    EXPECT_NE(status.error().text.find(c.error), std::string::npos) << status.error().text;
  }
}

TEST(Socks5Wire, ConnectRequestCarriesTheNameUnresolved) {
  const auto request = connectRequest("abcdefghijklmnop.onion", 443);
  ASSERT_TRUE(request.isOk());
  // Address type 3 is a domain name; 0x16 is the name's length, 22, and 0x01 0xbb is port 443 in
  // network byte order (1 × 256 + 187).
  const std::string expected = std::string("\x05\x01\x00\x03\x16", 5) + "abcdefghijklmnop.onion" +
                               std::string("\x01\xbb", 2);
  EXPECT_EQ(request.value(), bytes(expected));
  // Even an address travels as a name: the proxy decides.
  EXPECT_EQ(connectRequest("127.0.0.1", 80).value()[3], 3);
  // The name's length travels in one byte, so only 1 to 255 bytes fit: an empty name and one of
  // 256 bytes are refused.
  EXPECT_FALSE(connectRequest("", 80).isOk());
  EXPECT_TRUE(connectRequest(std::string(255, 'a'), 80).isOk());
  EXPECT_FALSE(connectRequest(std::string(256, 'a'), 80).isOk());
}

TEST(Socks5Wire, RepliesOfEveryAddressType) {
  struct Case {
    std::string reply;
    std::string host;
    std::uint16_t port;
  };
  // The IPv4 case's port bytes 0x1f 0x90 give 8080 (31 × 256 + 144). The IPv6 address is printed
  // as eight groups without zero compression.
  for (const Case& c :
       {Case{std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), "127.0.0.1", 8080},
        Case{std::string("\x05\x00\x00\x03\x04host\x00\x50", 11), "host", 80},
        Case{std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01" +
                 std::string("\x00\x16", 2),
             "0:0:0:0:0:0:0:1", 22}}) {
    // With trailing bytes too: the tunnel's first bytes may come in the same read.
    const auto parsed = parseReply(bytes(c.reply + "extra"));
    ASSERT_TRUE(std::holds_alternative<Reply>(parsed));
    const Reply& reply = std::get<Reply>(parsed);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.boundHost, c.host);
    EXPECT_EQ(reply.boundPort, c.port);
    EXPECT_EQ(reply.size, c.reply.size());
    // Every shorter prefix asks for more, never past the reply's real size.
    for (std::size_t size = 0; size < c.reply.size(); ++size) {
      const auto partial = parseReply(bytes(c.reply.substr(0, size)));
      ASSERT_TRUE(std::holds_alternative<Incomplete>(partial)) << size;
      EXPECT_GT(std::get<Incomplete>(partial).total, size);
      EXPECT_LE(std::get<Incomplete>(partial).total, c.reply.size());
    }
  }
}

TEST(Socks5Wire, RefusalCodesAreReadAndNamed) {
  // A refusal code with a zero address and port still parses as a Reply, leaving the caller to act
  // on the code. Unknown codes are named by their decimal value, so 0x42 prints as 66.
  const auto parsed = parseReply(bytes(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)));
  ASSERT_TRUE(std::holds_alternative<Reply>(parsed));
  EXPECT_EQ(std::get<Reply>(parsed).code, 5);
  EXPECT_EQ(replyCodeText(5), "connection refused");
  EXPECT_EQ(replyCodeText(4), "host unreachable");
  EXPECT_EQ(replyCodeText(0x42), "unknown SOCKS5 reply code 66");
}

TEST(Socks5Wire, GarbageIsRefusedAsSoonAsItShows) {
  struct Case {
    std::string reply;
    const char* error;
  };
  // Each error is reported at the first wrong byte (the version, the reserved byte, the address
  // type or a zero domain length) without waiting for the whole reply.
  for (const Case& c : {Case{"H", "not SOCKS5"}, Case{"HTTP/1.1 400", "not SOCKS5"},
                        Case{std::string("\x05\x00\x01", 3), "reserved byte"},
                        Case{std::string("\x05\x00\x00\x02", 4), "unknown address type"},
                        Case{std::string("\x05\x00\x00\x03\x00\x00\x50", 7), "empty domain"}}) {
    const auto parsed = parseReply(bytes(c.reply));
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << c.reply;
    EXPECT_NE(std::get<Error>(parsed).text.find(c.error), std::string::npos)
        << std::get<Error>(parsed).text;
  }
}

}  // namespace
}  // namespace velto::relay::socks5
