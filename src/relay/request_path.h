#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace velto::relay {

// The canonical form of a request path: it begins with "/", elements are separated by one
// "/", "." elements are gone and ".." removes the element before it (never going above the
// root); a trailing "/" stays. Works on the path as sent, without decoding it.
std::string cleanPath(std::string_view path);

// Maps the rest of a downloads address (what follows "/downloads", as sent) onto a path
// relative to the downloads folder. The rest is percent-decoded first and only then split
// into elements, so an encoded separator or dot cannot slip past the checks. Refused: a
// malformed escape, a NUL, a backslash and any ".." element. Empty and "." elements are
// dropped; the result is empty for the folder itself and never begins with "/".
Result<std::string> downloadsRelativePath(std::string_view rest);

}  // namespace velto::relay
