#pragma once

// The pieces of serving a file over HTTP that do not touch a socket: dates, entity tags,
// byte ranges, preconditions and content types.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velto::relay::files {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::time_t time);

// Reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); nullopt otherwise.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// A strong entity tag for a file's state, quotes included.
std::string entityTag(std::uint64_t size, std::int64_t modifiedNanoseconds);

// What a "Range" header asks of a file of `size` bytes. Only single byte ranges are served:
// another unit or a list of several ranges gives the whole file; a malformed or
// unsatisfiable byte range gives Unsatisfiable (416).
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;  // inclusive, for Partial
  std::uint64_t last = 0;   // inclusive, for Partial
};
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// The request's conditional header fields; absent ones are nullopt.
struct Conditions {
  std::optional<std::string_view> ifMatch;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifRange;
};

enum class Outcome { Proceed, NotModified, PreconditionFailed };

// Evaluates the preconditions of a GET or HEAD in the order HTTP prescribes: If-Match, else
// If-Unmodified-Since; then If-None-Match, else If-Modified-Since. Dates compare at whole
// seconds; If-None-Match compares entity tags weakly, If-Match strongly.
Outcome evaluate(const Conditions& conditions, std::string_view tag, std::time_t modified);

// Whether a range may be served given "If-Range": it must name the current entity tag
// (strongly) or the exact modification date. True when the header is absent.
bool rangeAllowed(const Conditions& conditions, std::string_view tag, std::time_t modified);

// The content type for a file name's extension, or empty when the extension is unknown.
std::string contentTypeForName(std::string_view fileName);

// The content type told by the first bytes of a file (libmagic); "application/octet-stream"
// when nothing better is known.
std::string contentTypeForBytes(const void* data, std::size_t size);

}  // namespace velto::relay::files
