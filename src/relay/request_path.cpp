/*
 * Normalises request paths in two ways. cleanPath folds "." and ".." textually.
 * downloadsRelativePath decodes a downloads address and refuses any "..", so a decoded name can
 * never climb out of the folder. Both split on "/" with a loop whose bound includes the end, so
 * the last element is seen too.
 */
#include "relay/request_path.h"

#include <vector>

namespace velto::relay {
namespace {

// Value of one hex digit in either case, or -1 so that the caller can refuse a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    // A ".." at the root is dropped: "/../a" cleans to "/a".
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  for (const auto& element : elements) {
    cleaned.push_back('/');
    cleaned.append(element);
  }
  // An empty result, or a path that ended in "/", gets a slash: "/a/.." gives "/", and "a/./b/"
  // gives "/a/b/".
  if (cleaned.empty() || (!path.empty() && path.back() == '/')) cleaned.push_back('/');
  return cleaned;
}

Result<std::string> downloadsRelativePath(std::string_view rest) {
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    // Both digits must exist and be hex, so "%4" at the end or "%zz" is refused rather than
    // copied.
    const int high = i + 1 < rest.size() ? hexValue(rest[i + 1]) : -1;
    const int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
    if (high < 0 || low < 0) return Error{"malformed percent-encoding"};
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked after decoding, so "%00" and "%5c" are caught too.
  if (decoded.find('\0') != std::string::npos) return Error{"the path holds a NUL byte"};
  if (decoded.find('\\') != std::string::npos) return Error{"the path holds a backslash"};

  std::string relative;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view element = std::string_view(decoded).substr(start, end - start);
    // Refused, not folded: "%2e%2e/x" decodes to "../x" and fails here.
    if (element == "..") return Error{"the path leaves the downloads folder"};
    if (!element.empty() && element != ".") {
      if (!relative.empty()) relative.push_back('/');
      relative.append(element);
    }
    start = end + 1;
  }
  return relative;
}

}  // namespace velto::relay
