/*
 * Tests the helpers behind serving static files: HTTP date writing and parsing, Range header
 * parsing, conditional request evaluation, entity tags and content type detection. Each helper
 * takes field values and facts about the file (size, modification time, tag) and returns a
 * decision for the server to act on. This lets the tests exercise them without any files or
 * sockets.
 */
#include "relay/static_files.h"

#include <gtest/gtest.h>

namespace velto::relay::files {
namespace {

TEST(HttpDates, AreWrittenInTheFixedFormAndReadInAllThree) {
  // httpDate writes the IMF-fixdate form in GMT. parseHttpDate also reads the RFC 850 and asctime
  // forms, and all three give the same seconds. The round trip checks that writing and reading
  // agree.
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parseHttpDate(httpDate(1767225600)), 1767225600);
  // Each of these gives an empty optional: empty text, a non-date, a zone other than GMT, trailing
  // text, an unknown month, an out-of-range day or hour, and an unknown weekday name.
  for (const char* bad :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Nov 1994 08:49:37 GMT trailing",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Funday, 06-Nov-94 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

// first and last are inclusive byte offsets and are checked only for Partial results.
TEST(Ranges, SingleByteRangesAreServedOthersIgnoredOrRefused) {
  using Kind = RangeRequest::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t last;
  };
  // Worked examples for a 10-byte file: "-3" means the last three bytes, 7 to 9. An end past the
  // file is clamped to 9, even when it overflows 64 bits, and a suffix longer than the file gives
  // 0 to 9. The unit is matched in any case, but spaces around "=" make the header ignored, as do
  // several ranges or another unit. A start at or past the size, a reversed range, "-0", an empty
  // file, or a number that fails to parse or overflows is unsatisfiable.
  for (const Case& c : {Case{"bytes=0-0", 10, Kind::Partial, 0, 0},
                        Case{"bytes=0-9", 10, Kind::Partial, 0, 9},
                        Case{"bytes=2-", 10, Kind::Partial, 2, 9},
                        Case{"bytes=2-1000", 10, Kind::Partial, 2, 9},
                        Case{"bytes=-3", 10, Kind::Partial, 7, 9},
                        Case{"bytes=-30", 10, Kind::Partial, 0, 9},
                        Case{"Bytes=1-2", 10, Kind::Partial, 1, 2},
                        Case{"bytes = 1-2", 10, Kind::Whole, 0, 0},
                        Case{"bytes=10-", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=5-4", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=-0", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=-5", 0, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=x-5", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=1-x", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=5", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=99999999999999999999-", 10, Kind::Unsatisfiable, 0, 0},
                        Case{"bytes=0-99999999999999999999", 10, Kind::Partial, 0, 9},
                        Case{"bytes=0-1,3-4", 10, Kind::Whole, 0, 0},
                        Case{"items=0-1", 10, Kind::Whole, 0, 0},
                        Case{"", 10, Kind::Whole, 0, 0}}) {
    const RangeRequest range = parseRange(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == Kind::Partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

TEST(Preconditions, FollowTheOrderOfEvaluation) {
  // The tag is built from size 11 and a much larger time value, while the date fields compare
  // against the whole seconds in modified.
  const std::string tag = entityTag(11, 1'700'000'000'123'456'789);
  const std::time_t modified = 1'700'000'000;
  const std::string at = httpDate(modified);
  const std::string before = httpDate(modified - 1);
  const std::string after = httpDate(modified + 1);
  // Empty texts stand for absent fields.
  struct Case {
    const char* name;
    std::string ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince;
    Outcome outcome;
  };
  // If-Match is evaluated first, and when present it makes If-Unmodified-Since ignored; likewise
  // If-None-Match, when present, makes If-Modified-Since ignored. If-None-Match compares weakly
  // and accepts lists and "*", but a list with an unquoted entry counts as no match. If-Match
  // compares strongly, so a weak tag fails. A date at or after modified counts as unchanged, and
  // an unparsable date is ignored.
  for (const Case& c : {
           Case{"nothing asked", "", "", "", "", Outcome::Proceed},
           Case{"tag matches", "", tag, "", "", Outcome::NotModified},
           Case{"weak tag matches", "", "W/" + tag, "", "", Outcome::NotModified},
           Case{"tag in a list", "", "\"a,b\", " + tag, "", "", Outcome::NotModified},
           Case{"any tag", "", "*", "", "", Outcome::NotModified},
           Case{"other tag", "", "\"x\"", "", "", Outcome::Proceed},
           Case{"malformed list", "", "x, " + tag, "", "", Outcome::Proceed},
           Case{"unchanged since", "", "", at, "", Outcome::NotModified},
           Case{"unchanged since later", "", "", after, "", Outcome::NotModified},
           Case{"changed since", "", "", before, "", Outcome::Proceed},
           Case{"tag decides over date", "", "\"x\"", after, "", Outcome::Proceed},
           Case{"bad date ignored", "", "", "soon", "", Outcome::Proceed},
           Case{"if-match other", "\"x\"", "", "", "", Outcome::PreconditionFailed},
           Case{"if-match weak never", "W/" + tag, "", "", "", Outcome::PreconditionFailed},
           Case{"if-match ours", tag, "", "", "", Outcome::Proceed},
           Case{"if-match any", "*", "", "", "", Outcome::Proceed},
           Case{"changed after unmodified-since", "", "", "", before, Outcome::PreconditionFailed},
           Case{"unmodified since", "", "", "", at, Outcome::Proceed},
           Case{"if-match beats unmodified-since", tag, "", "", before, Outcome::Proceed},
           Case{"if-match passes, none-match hits", tag, tag, "", "", Outcome::NotModified},
       }) {
    // An empty text becomes an absent field; the view points into the case, which lives until
    // evaluate returns.
    const auto given = [](const std::string& text) {
      return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
    };
    Conditions conditions;
    conditions.ifMatch = given(c.ifMatch);
    conditions.ifNoneMatch = given(c.ifNoneMatch);
    conditions.ifModifiedSince = given(c.ifModifiedSince);
    conditions.ifUnmodifiedSince = given(c.ifUnmodifiedSince);
    EXPECT_EQ(evaluate(conditions, tag, modified), c.outcome) << c.name;
  }
}

TEST(Preconditions, IfRangeNeedsTheStrongTagOrTheExactDate) {
  const std::string tag = entityTag(11, 5);
  const std::time_t modified = 1'700'000'000;
  const auto allowed = [&](const std::string& ifRange) {
    Conditions conditions;
    conditions.ifRange = ifRange;
    return rangeAllowed(conditions, tag, modified);
  };
  // With no If-Range a range is allowed. With one, only the exact strong tag or the exact
  // modification date allow it, so a weak tag, another tag, a later date or unparsable text all
  // make the range not allowed.
  EXPECT_TRUE(rangeAllowed(Conditions{}, tag, modified));
  EXPECT_TRUE(allowed(tag));
  EXPECT_FALSE(allowed("W/" + tag));
  EXPECT_FALSE(allowed("\"old\""));
  EXPECT_TRUE(allowed(httpDate(modified)));
  EXPECT_FALSE(allowed(httpDate(modified + 1)));
  EXPECT_FALSE(allowed("garbage"));
}

TEST(EntityTags, ChangeWithSizeAndTime) {
  // Both numbers are written in lowercase hex, joined by a dash inside quotes: 11 becomes b and
  // 255 becomes ff.
  EXPECT_EQ(entityTag(11, 255), "\"b-ff\"");
  EXPECT_NE(entityTag(11, 1), entityTag(12, 1));
  EXPECT_NE(entityTag(11, 1), entityTag(11, 2));
}

TEST(ContentTypes, ComeFromTheExtensionElseFromTheBytes) {
  // Extension lookup ignores case and looks only at the last name segment, so a dot in a folder
  // name does not count and a name starting with a dot has no extension. Unknown or missing
  // extensions give an empty string.
  EXPECT_EQ(contentTypeForName("alice/clip.webm"), "video/webm");
  EXPECT_EQ(contentTypeForName("voice.WEBM"), "video/webm");
  EXPECT_EQ(contentTypeForName("photo.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeForName("a.b/readme.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeForName("a.b/noextension"), "");
  EXPECT_EQ(contentTypeForName(".hidden"), "");
  EXPECT_EQ(contentTypeForName("file.unknownext"), "");

  // Detection from content recognises the PNG data, plain ASCII text and a PDF header; no bytes at
  // all give application/octet-stream.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  EXPECT_EQ(contentTypeForBytes(png.data(), png.size()), "image/png");
  const std::string text = "just some words\n";
  EXPECT_EQ(contentTypeForBytes(text.data(), text.size()), "text/plain; charset=us-ascii");
  const std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n";
  EXPECT_EQ(contentTypeForBytes(pdf.data(), pdf.size()), "application/pdf");
  EXPECT_EQ(contentTypeForBytes(nullptr, 0), "application/octet-stream");
}

}  // namespace
}  // namespace velto::relay::files
