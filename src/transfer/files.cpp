#include "transfer/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::transfer::files {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::close(const std::string& path) {
  if (fd_ < 0) return {};
  int fd = release();
  // Linux releases the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0) return pathError("close", path, errno);
  return {};
}

std::string errorText(int error) {
  char buffer[256];
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text;
}

Error pathError(std::string_view operation, const std::string& path, int error) {
  return Error{std::string(operation) + " " + path + ": " + errorText(error)};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace velto::transfer::files
