#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace velto::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The permission bits of a file, or a value no mode equals when it cannot be read.
inline unsigned modeOf(const std::filesystem::path& path) {
  std::error_code error;
  return static_cast<unsigned>(std::filesystem::status(path, error).permissions());
}

// Sets the process's file-creation mask while the object lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace velto::testing
