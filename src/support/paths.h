#pragma once

#include <string>
#include <string_view>

namespace velto::paths {

// The home folder from the operating system's record of the user running the process.
// Environment variables are deliberately not consulted.
std::string homeDir();

// The data folder: the home folder followed by "/velto".
std::string dataDir();

// True when `name` can stand as one path element: not empty, no separator, no NUL,
// and not "." or "..".
bool isSafeElement(std::string_view name);

}  // namespace velto::paths
