/*
 * Tests path normalisation for forwarded requests and the mapping of a downloads URL path to a
 * relative file name. cleanPath is purely lexical and never fails. downloadsRelativePath
 * percent-decodes first, then refuses anything that would leave the folder or that carries
 * forbidden bytes.
 */
#include "relay/request_path.h"

#include <gtest/gtest.h>

namespace velto::relay {
namespace {

TEST(CleanPath, GivesTheCanonicalForm) {
  struct Case {
    const char* path;
    const char* clean;
  };
  // Duplicate slashes collapse, "." segments drop, and ".." removes the previous segment but stops
  // at the root. A trailing slash is kept, and segments that merely contain dots stay.
  // Percent-encoded dots are not decoded here, so "/%2e%2e/a" passes unchanged. The second check
  // shows that cleaning twice changes nothing.
  for (const Case& c :
       {Case{"", "/"}, Case{"/", "/"}, Case{"//", "/"}, Case{"a/b", "/a/b"}, Case{"/a/b", "/a/b"},
        Case{"/a/b/", "/a/b/"}, Case{"//uploads", "/uploads"}, Case{"/a//b///c", "/a/b/c"},
        Case{"/a/./b", "/a/b"}, Case{"/a/.", "/a"}, Case{"/a/./", "/a/"}, Case{"/a/../b", "/b"},
        Case{"/a/..", "/"}, Case{"/a/../", "/"}, Case{"/../..", "/"}, Case{"/../a", "/a"},
        Case{"/a/b/../../c/", "/c/"}, Case{"/.a/..b/...", "/.a/..b/..."},
        Case{"/%2e%2e/a", "/%2e%2e/a"}}) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(cleanPath(cleanPath(c.path)), cleanPath(c.path)) << c.path;
  }
}

TEST(DownloadsPath, DecodesThenStaysInsideTheFolder) {
  struct Case {
    const char* rest;
    const char* relative;
  };
  // Results have no leading slash, and an empty rest maps to the folder itself as an empty string.
  // Encoded slashes become separators, a decoded "." is dropped like a literal one, and UTF-8
  // escapes decode to raw bytes.
  for (const Case& c :
       {Case{"/", ""}, Case{"", ""}, Case{"/alice/a.txt", "alice/a.txt"},
        Case{"/alice/my%20file.txt", "alice/my file.txt"}, Case{"/alice%2fa.txt", "alice/a.txt"},
        Case{"/alice/./a", "alice/a"}, Case{"/alice//a", "alice/a"}, Case{"/%2e/a", "a"},
        Case{"/alice/..a", "alice/..a"}, Case{"/alice/a..", "alice/a.."},
        Case{"/%C3%A4", "\xc3\xa4"}}) {
    auto relative = downloadsRelativePath(c.rest);
    ASSERT_TRUE(relative.isOk()) << c.rest << ": " << relative.error().text;
    EXPECT_EQ(relative.value(), c.relative) << c.rest;
  }
}

TEST(DownloadsPath, RefusesEscapesAndForbiddenBytes) {
  struct Case {
    const char* rest;
    const char* error;
  };
  // Decoding comes before the escape check, so encoded dots and slashes in either letter case are
  // caught as leaving the folder. Backslashes, encoded or not, and a decoded NUL are refused by
  // name. A percent sign not followed by two hex digits is malformed, which includes "%%41"
  // because its first percent is followed by "%4".
  for (const Case& c :
       {Case{"/..", "leaves"}, Case{"/alice/../../etc", "leaves"}, Case{"/%2e%2e/secret", "leaves"},
        Case{"/%2E%2e/secret", "leaves"}, Case{"/alice%2f..%2f..%2fsecret", "leaves"},
        Case{"/.%2e/x", "leaves"}, Case{"/a/%2e%2e", "leaves"},
        Case{"/a%5c..%5csecret", "backslash"}, Case{"/a\\b", "backslash"}, Case{"/a%00.png", "NUL"},
        Case{"/a%", "malformed"}, Case{"/a%2", "malformed"}, Case{"/a%zz", "malformed"},
        Case{"/a%%41", "malformed"}}) {
    auto relative = downloadsRelativePath(c.rest);
    ASSERT_FALSE(relative.isOk()) << c.rest << " gave " << relative.value();
    EXPECT_NE(relative.error().text.find(c.error), std::string::npos)
        << c.rest << ": " << relative.error().text;
  }
}

}  // namespace
}  // namespace velto::relay
