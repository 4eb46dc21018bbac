/*
 * Small POSIX file helpers used for the key files. Fd owns one descriptor and closes it when
 * destroyed; its `close` releases the descriptor first, so the destructor cannot close it again,
 * and reports whether closing succeeded. writeAll and read retry after EINTR and loop over partial
 * transfers. The error text from osError is built from errno, so it must be called right after the
 * failing call.
 */
#include "internal/dh/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velto::keyfile {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool Fd::close() {
  const int fd = release();
  // An Fd that holds no descriptor counts as closed successfully.
  return fd < 0 || ::close(fd) == 0;
}

bool writeAll(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(fd, at, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string osError(std::string_view verb, const std::string& path) {
  return std::string(verb) + " " + path + ": " + std::generic_category().message(errno);
}

Result<std::string> read(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{osError("open", path)};
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{osError("read", path)};
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Status write(const std::string& path, std::string_view bytes, mode_t mode, bool tighten) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error{osError("open", path)};
  // With `tighten`, an existing file is narrowed to `mode` before anything is written, since open
  // applies `mode` only on creation.
  if (tighten && ::fchmod(fd.get(), mode) != 0) return Error{osError("chmod", path)};
  if (!writeAll(fd.get(), bytes.data(), bytes.size())) return Error{osError("write", path)};
  if (!fd.close()) return Error{osError("close", path)};
  return {};
}

}  // namespace velto::keyfile
