// Feeds arbitrary request paths to the canonical-path cleaner and to the mapping of a
// downloads address onto the downloads folder. The cleaner's result must be canonical and
// stable; a mapped path must stay inside the folder whatever encoding was used to try
// otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/request_path.h"

using namespace velto::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string clean = cleanPath(input);
  if (clean.empty() || clean.front() != '/') __builtin_trap();
  if (cleanPath(clean) != clean) __builtin_trap();
  if (clean.find("//") != std::string::npos) __builtin_trap();
  if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos) {
    __builtin_trap();
  }
  if (clean.ends_with("/.") || clean.ends_with("/..")) __builtin_trap();

  const auto relative = downloadsRelativePath(input);
  if (relative.isOk()) {
    const std::string& path = relative.value();
    if (!path.empty() && (path.front() == '/' || path.back() == '/')) __builtin_trap();
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
      __builtin_trap();
    }
    // Every element is a plain name.
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string_view element(path.data() + start, end - start);
      if (element.empty() || element == "." || element == "..") __builtin_trap();
      start = end + 1;
    }
    // Mapping is idempotent once no escapes are left.
    if (path.find('%') == std::string::npos) {
      const auto again = downloadsRelativePath("/" + path);
      if (!again.isOk() || again.value() != path) __builtin_trap();
    }
  } else if (relative.error().text.empty()) {
    __builtin_trap();
  }
  return 0;
}
