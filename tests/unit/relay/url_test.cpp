#include "relay/url.h"

#include <gtest/gtest.h>

namespace velto::relay {
namespace {

TEST(ServerHost, ReadsEveryPartOfAUrl) {
  struct Case {
    const char* url;
    Target expected;
  };
  for (const Case& c : {
           Case{"https://chat.example.org",
                {"https", "chat.example.org", 443, "chat.example.org", "", ""}},
           Case{"HTTPS://chat.example.org:8443/api/v1?k=v#top",
                {"https", "chat.example.org", 8443, "chat.example.org:8443", "/api/v1", "k=v"}},
           Case{"http://abc.onion/", {"http", "abc.onion", 80, "abc.onion", "/", ""}},
           Case{"https://[::1]:9443/x", {"https", "::1", 9443, "[::1]:9443", "/x", ""}},
           Case{"https://127.0.0.1?only=query",
                {"https", "127.0.0.1", 443, "127.0.0.1", "", "only=query"}},
           Case{"https://Chat.Example.org/p%20q",
                {"https", "Chat.Example.org", 443, "Chat.Example.org", "/p%20q", ""}},
           Case{"https://host:/", {"https", "host", 443, "host", "/", ""}},
       }) {
    auto parsed = parseServerHost(c.url);
    ASSERT_TRUE(parsed.isOk()) << c.url << ": " << parsed.error().text;
    EXPECT_EQ(parsed.value(), c.expected) << c.url;
  }
}

TEST(ServerHost, RefusesWhatIsNoHttpUrl) {
  struct Case {
    const char* url;
    const char* error;
  };
  for (const Case& c :
       {Case{"", "empty"}, Case{"chat.example.org", "no scheme"}, Case{"://chat", "no scheme"},
        Case{"ftp://chat", "neither http nor https"}, Case{"https://", "host is empty"},
        Case{"https:///path", "host is empty"}, Case{"https://user:pw@chat", "user information"},
        Case{"https://chat:http", "not a number"}, Case{"https://chat:0", "out of range"},
        Case{"https://chat:65536", "out of range"}, Case{"https://chat:123456", "out of range"},
        Case{"https://ch at", "space"}, Case{"https://chat/\r\nX: y", "control"},
        Case{"https://ch\xc3\xa4t", "non-ASCII"}, Case{"https://[::1", "closing"},
        Case{"https://[zz]", "not an IPv6"}, Case{"https://[::1]x", "after the IPv6"},
        Case{"https://chat%2e.org", "cannot have"}}) {
    auto parsed = parseServerHost(c.url);
    ASSERT_FALSE(parsed.isOk()) << c.url;
    EXPECT_NE(parsed.error().text.find(c.error), std::string::npos)
        << c.url << ": " << parsed.error().text;
  }
}

TEST(SocksAddress, IsHostColonPortAndNothingElse) {
  EXPECT_EQ(parseHostPort("127.0.0.1:9050").value(), (HostPort{"127.0.0.1", 9050}));
  EXPECT_EQ(parseHostPort("localhost:1").value(), (HostPort{"localhost", 1}));
  EXPECT_EQ(parseHostPort("[::1]:9150").value(), (HostPort{"::1", 9150}));
  for (const char* bad :
       {"", "127.0.0.1", "127.0.0.1:", ":9050", "socks5://127.0.0.1:9050", "127.0.0.1:9050/",
        "127.0.0.1:9050?x", "127.0.0.1:90x", "127.0.0.1:0", "127.0.0.1:65536",
        "user@127.0.0.1:9050", "::1:9050", "[::1]", "127.0.0.1 :9050"}) {
    EXPECT_FALSE(parseHostPort(bad).isOk()) << bad;
  }
}

TEST(Joining, PathsGetExactlyOneSlashAndQueriesAnAmpersand) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  };
  for (const Case& c : {Case{"", "/a", "/a"}, Case{"", "", "/"}, Case{"/", "/a", "/a"},
                        Case{"/api", "/a", "/api/a"}, Case{"/api/", "/a", "/api/a"},
                        Case{"/api", "a", "/api/a"}, Case{"/api/", "a", "/api/a"},
                        Case{"/api", "/", "/api/"}, Case{"/api/", "//a", "/api//a"}}) {
    EXPECT_EQ(joinPaths(c.base, c.path), c.joined) << c.base << " + " << c.path;
  }
  EXPECT_EQ(joinQueries("", ""), "");
  EXPECT_EQ(joinQueries("a=1", ""), "a=1");
  EXPECT_EQ(joinQueries("", "b=2"), "b=2");
  EXPECT_EQ(joinQueries("a=1", "b=2"), "a=1&b=2");
}

TEST(Onion, AddressesAreRecognisedInAnyCase) {
  EXPECT_TRUE(isOnionHost("abcdefghijklmnop.onion"));
  EXPECT_TRUE(isOnionHost("abc.ONION"));
  EXPECT_TRUE(isOnionHost("abc.onion."));
  EXPECT_FALSE(isOnionHost("onion"));
  EXPECT_FALSE(isOnionHost("abc.onion.example.org"));
  EXPECT_FALSE(isOnionHost("notonion"));
}

}  // namespace
}  // namespace velto::relay
