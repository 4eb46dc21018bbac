#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

// File-descriptor helpers shared by upload and download. Private to the module.
namespace velto::transfer::files {

// Owns one open descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; the error of closing (a late write error on some file systems) is returned.
  Status close(const std::string& path);

 private:
  int fd_ = -1;
};

// The operating system's text for an errno value, e.g. "No such file or directory".
std::string errorText(int error);

// "<operation> <path>: <system text>", the form of every file error this module returns.
Error pathError(std::string_view operation, const std::string& path, int error);

// Writes all of `data`, retrying short writes and interruptions.
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace velto::transfer::files
