#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/result.h"

// Whole-file reads and writes for key files, with the operating system's errors as
// "open PATH: reason" or "write PATH: reason".
namespace velto::keyfile {

// The whole content of `path`.
Result<std::string> read(const std::string& path);

// Creates or truncates `path` with `mode` (reduced by the process's umask, as for any new
// file) and writes `bytes`. With `tighten`, an existing file also gets exactly `mode`, so a
// private key never keeps the wider permissions an older file may have had.
Status write(const std::string& path, std::string_view bytes, mode_t mode, bool tighten = false);

// An open file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the error a deferred write may show only at close.
  bool close();

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
bool writeAll(int fd, const void* bytes, std::size_t size);

// "VERB PATH: reason" for the current errno.
std::string osError(std::string_view verb, const std::string& path);

}  // namespace velto::keyfile
