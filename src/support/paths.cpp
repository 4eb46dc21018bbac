/*
 * Finds the home folder from the password database by user ID, derives the data folder from it,
 * and checks single path elements.
 */
#include "support/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace velto::paths {

std::string homeDir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  // A failed lookup falls back to "/", so callers always get a path.
  return "/";
}

std::string dataDir() {
  std::string home = homeDir();
  // Stripping one trailing slash keeps "/home/u/" from giving "//velto"; a home of "/" yields
  // "/velto".
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/velto";
}

bool isSafeElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace velto::paths
