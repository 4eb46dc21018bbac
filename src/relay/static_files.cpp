/*
 * Implements the parts of file serving that do not touch a socket: HTTP dates are formatted and
 * parsed, entity tags are built from a file's size and modification time, a single byte range is
 * read, conditional headers are evaluated, and a content type is picked by extension or by
 * libmagic. evaluate and rangeAllowed use parseHttpDate for date headers and
 * forEachTag/listMatches for tag lists. Their comparisons expect tags exactly as entityTag makes
 * them, quotes included. contentTypeForBytes keeps one libmagic handle per thread, opened on that
 * thread's first call.
 */
#include "relay/static_files.h"

#include <magic.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace velto::relay::files {
namespace {

// httpDate indexes this by tm_wday (0 = Sunday) and parseHttpDate matches names against it;
// kMonths is indexed by tm_mon (0 = January) and searched by monthIndex.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Full weekday names, used only by the RFC 850 date form.
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Strips only spaces and tabs, from both ends; an all-blank input becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Exact, case-sensitive match, so "nov" gives -1, which toTime then rejects as a month.
int monthIndex(const char* name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool oneOf(const char* name, const auto& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* known) { return std::strcmp(name, known) == 0; });
}

// Builds a UTC time_t from calendar fields with a zero-based month. Second 60 is let through for a
// leap second, and years before 1900 are refused because tm_year counts from 1900.
std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
      minute < 0 || second < 0 || year < 1900) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

// Reads a decimal number; nullopt for no digits or an overflow.
std::optional<std::uint64_t> number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit when value * 10 + digit would exceed the largest uint64; the test runs
    // before multiplying, so the test itself cannot wrap.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One entry of an entity-tag list, as forEachTag hands it out.
struct Tag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Splits an entity-tag list. Commas may occur inside a tag's quotes, so the quotes decide.
// Returns false for a list that is not well formed.
template <typename Visit>
bool forEachTag(std::string_view list, Visit visit) {
  // Walks the list once: separators are skipped, an optional W/ marks a weak tag, and a quoted
  // opaque part runs to the next quote. Example: W/"a", "b" yields weak "a" and then strong "b".
  size_t i = 0;
  while (i < list.size()) {
    if (list[i] == ' ' || list[i] == '\t' || list[i] == ',') {
      ++i;
      continue;
    }
    Tag tag;
    if (list.substr(i, 2) == "W/") {
      tag.weak = true;
      i += 2;
    }
    // A W/ without a quote after it, or any other character outside quotes, makes the list
    // malformed.
    if (i >= list.size() || list[i] != '"') return false;
    const size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    tag.opaque = list.substr(i, close - i + 1);
    // A visit that returns true ends the walk and counts as success; later tags, even malformed
    // ones, are not read.
    if (visit(tag)) return true;
    i = close + 1;
  }
  return true;
}

// ourTag must carry its quotes, as the opaque parts do. In a strong comparison a weak tag never
// matches; in a weak one W/"x" matches "x", since only the quoted part is compared.
bool listMatches(std::string_view list, std::string_view ourTag, bool strong) {
  list = trim(list);
  // The wildcard matches whatever the current tag is.
  if (list == "*") return true;
  bool matched = false;
  forEachTag(list, [&](const Tag& tag) {
    // The lambda's result stops the walk at the first match, so matched stays true once set.
    matched = tag.opaque == ourTag && !(strong && tag.weak);
    return matched;
  });
  return matched;
}

// Per-thread libmagic handle. tried makes a failed open or load happen once per thread rather than
// on every call, and the destructor closes the handle when the thread ends.
struct MagicCookie {
  magic_t cookie = nullptr;
  bool tried = false;
  ~MagicCookie() {
    if (cookie) magic_close(cookie);
  }
};

}  // namespace

std::string httpDate(std::time_t time) {
  std::tm parts{};
  // gmtime_r converts in UTC and writes into the local parts, not into shared static storage.
  gmtime_r(&time, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<size_t>(parts.tm_wday)], parts.tm_mday,
                kMonths[static_cast<size_t>(parts.tm_mon)], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  const std::string copy(trim(text));
  // Inputs longer than any of the three forms are refused before scanning. %n records how many
  // characters each scan consumed, so a form matches only when the whole trimmed text was read.
  if (copy.size() > 64) return std::nullopt;
  char dayName[16] = {};
  char month[4] = {};
  char zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", dayName,
                  &day, month, &year, &hour, &minute, &second, zone, &used) == 8 &&
      static_cast<size_t>(used) == copy.size() && oneOf(dayName, kDays) &&
      std::strcmp(zone, "GMT") == 0) {
    // The month name goes through monthIndex; an unknown name becomes -1 and then nullopt.
    return toTime(year, monthIndex(month), day, hour, minute, second);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  used = 0;
  if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", dayName,
                  &day, month, &year, &hour, &minute, &second, zone, &used) == 8 &&
      static_cast<size_t>(used) == copy.size() && oneOf(dayName, kLongDays) &&
      std::strcmp(zone, "GMT") == 0) {
    // Two-digit years below 70 are read as 20xx and the others as 19xx, so 94 gives 1994 and 05
    // gives 2005.
    return toTime(year < 70 ? 2000 + year : 1900 + year, monthIndex(month), day, hour, minute,
                  second);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  used = 0;
  // asctime has no comma and no zone; %2d skips the extra space that pads a one-digit day, as in
  // "Nov  6".
  if (std::sscanf(copy.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", dayName, month, &day,
                  &hour, &minute, &second, &year, &used) == 7 &&
      static_cast<size_t>(used) == copy.size() && oneOf(dayName, kDays)) {
    return toTime(year, monthIndex(month), day, hour, minute, second);
  }
  return std::nullopt;
}

// Size and modification nanoseconds in hex, joined by a dash inside quotes, so a change to either
// gives a different tag. Example: 255 bytes at 4096 ns gives "ff-1000".
std::string entityTag(std::uint64_t size, std::int64_t modifiedNanoseconds) {
  char text[48];
  std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(modifiedNanoseconds));
  return text;
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  using Kind = RangeRequest::Kind;
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is compared case-insensitively, each header character being lowercased before it is
  // matched against "bytes=". Any other unit yields the default Whole.
  if (header.size() < kUnit.size() ||
      !std::equal(kUnit.begin(), kUnit.end(), header.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return {};
  }
  const std::string_view spec = trim(header.substr(kUnit.size()));
  // Several ranges are not served; the whole file goes out instead.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  // A byte range without a dash cannot be read, and it is answered with 416 rather than the whole
  // file.
  if (dash == std::string_view::npos) return {Kind::Unsatisfiable};
  const std::string_view firstText = trim(spec.substr(0, dash));
  const std::string_view lastText = trim(spec.substr(dash + 1));

  if (firstText.empty()) {
    // The last n bytes.
    const auto count = number(lastText);
    // Suffix form. A zero count or an empty file leaves nothing to send. A count larger than the
    // file is clamped: for size 1000, -200 gives 800..999 and -5000 gives 0..999.
    if (!count || *count == 0 || size == 0) return {Kind::Unsatisfiable};
    return {Kind::Partial, size - std::min(*count, size), size - 1};
  }
  const auto first = number(firstText);
  if (!first) return {Kind::Unsatisfiable};  // not a number, or past any file
  // The open-ended default: for size 1000, bytes=500- gives 500..999. For size 0 this value is
  // never served, because the check below rejects every first.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto given = number(lastText);
    // An overflowing last position still passes this digit check while given is nullopt, and then
    // last stays at the end of the file.
    const bool digitsOnly =
        std::all_of(lastText.begin(), lastText.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly) return {Kind::Unsatisfiable};
    if (given && *given < *first) return {Kind::Unsatisfiable};
    // A last past the end is clamped: size 1000 and bytes=500-2000 give 500..999.
    if (given) last = std::min(last, *given);
  }
  // A first at or beyond the end gives 416, so bytes=1000- fails for a file of size 1000.
  if (*first >= size) return {Kind::Unsatisfiable};
  return {Kind::Partial, *first, last};
}

// The first pair decides between failing and going on, the second between 304 and going on. A date
// header is consulted only when its tag counterpart is absent, and an unparseable date is ignored.
Outcome evaluate(const Conditions& conditions, std::string_view tag, std::time_t modified) {
  if (conditions.ifMatch) {
    if (!listMatches(*conditions.ifMatch, tag, true)) return Outcome::PreconditionFailed;
  } else if (conditions.ifUnmodifiedSince) {
    const auto date = parseHttpDate(*conditions.ifUnmodifiedSince);
    // Whole-second time_t comparison: a file modified one second after the given date fails the
    // precondition.
    if (date && modified > *date) return Outcome::PreconditionFailed;
  }
  if (conditions.ifNoneMatch) {
    if (listMatches(*conditions.ifNoneMatch, tag, false)) return Outcome::NotModified;
  } else if (conditions.ifModifiedSince) {
    const auto date = parseHttpDate(*conditions.ifModifiedSince);
    // Example: a modification time of 1000 with an If-Modified-Since of 1000 gives NotModified,
    // while 1001 goes on.
    if (date && modified <= *date) return Outcome::NotModified;
  }
  return Outcome::Proceed;
}

bool rangeAllowed(const Conditions& conditions, std::string_view tag, std::time_t modified) {
  if (!conditions.ifRange) return true;
  const std::string_view value = trim(*conditions.ifRange);
  // A value that starts like an entity tag is compared as one. A weak tag (W/) never allows a
  // range, and a strong one must equal the tag exactly, quotes included.
  if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
    return value.front() == '"' && value == tag;
  }
  const auto date = parseHttpDate(value);
  // Otherwise the value must be a date equal to the modification second; an unparseable date
  // refuses the range.
  return date && *date == modified;
}

std::string contentTypeForName(std::string_view fileName) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"weba", "audio/webm"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"ogv", "video/ogg"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"7z", "application/x-7z-compressed"},
      {"wasm", "application/wasm"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
  };
  // Only the last path segment counts, so a dot in a folder name is ignored.
  const auto slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.rfind('.');
  // No dot, or only a leading dot as in .profile, means no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  // The text after the last dot, lowercased: photo.JPG gives jpg and archive.tar.gz gives gz.
  std::string extension(fileName.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return {};
}

std::string contentTypeForBytes(const void* data, std::size_t size) {
  // A cookie is not safe to share between threads, so each thread keeps its own.
  thread_local MagicCookie magic;
  // The open is tried only on this thread's first call. magic_load with nullptr loads the default
  // database, and a failed load drops the handle so later calls fall back at once.
  if (!magic.tried) {
    magic.tried = true;
    magic.cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_ERROR);
    if (magic.cookie && magic_load(magic.cookie, nullptr) != 0) {
      magic_close(magic.cookie);
      magic.cookie = nullptr;
    }
  }
  // An empty buffer is never handed to libmagic.
  const char* found = magic.cookie && size ? magic_buffer(magic.cookie, data, size) : nullptr;
  if (!found) return "application/octet-stream";
  std::string type = found;
  // With MAGIC_ERROR set, a result without a slash is not a MIME type and is treated as unknown.
  if (type.find('/') == std::string::npos) return "application/octet-stream";
  // A character set means something for text only (libmagic names one for PDFs too).
  if (const auto parameters = type.find(';');
      parameters != std::string::npos &&
      (type.compare(0, 5, "text/") != 0 || type.find("charset=binary") != std::string::npos)) {
    // Cuts from the first ';' on: "application/pdf; charset=binary" becomes "application/pdf",
    // while "text/plain; charset=utf-8" is kept whole.
    type.erase(parameters);
  }
  return type;
}

}  // namespace velto::relay::files
