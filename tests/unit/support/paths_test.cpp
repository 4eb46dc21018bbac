#include "support/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velto {
namespace {

TEST(Paths, HomeComesFromTheUserRecordNotTheEnvironment) {
  const char* saved = std::getenv("HOME");
  std::string savedHome = saved ? saved : "";
  setenv("HOME", "/nonexistent-home-from-env", 1);
  std::string home = paths::homeDir();
  if (saved) setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(home, getpwuid(getuid())->pw_dir);
  EXPECT_EQ(paths::dataDir(), home + (home.back() == '/' ? "" : "/") + "velto");
}

TEST(Paths, SafeElements) {
  const std::pair<const char*, bool> cases[] = {
      {"alice", true}, {"report.pdf", true}, {"..hidden", true}, {"", false},     {".", false},
      {"..", false},   {"a/b", false},       {"../x", false},    {"a\\b", false}, {"/", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(paths::isSafeElement(name), safe) << name;
  EXPECT_FALSE(paths::isSafeElement(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace velto
