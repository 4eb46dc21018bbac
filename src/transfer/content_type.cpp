#include "transfer/content_type.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "transfer/files.h"

namespace velto::transfer {
namespace {

constexpr const char* kUnknown = "application/octet-stream";

// Enough for the magic tests that look deep into a file (tar headers, ISO volume
// descriptors) without reading whole attachments.
constexpr size_t kSniffBytes = 1 << 20;

// Where libmagic's own extension list leads with a rarer spelling, or has none for a type
// that people know by one.
const std::map<std::string, std::string, std::less<>>& usualExtensions() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"application/json", ".json"}, {"audio/mpeg", ".mp3"},     {"image/jpeg", ".jpg"},
      {"image/svg+xml", ".svg"},     {"text/csv", ".csv"},       {"text/html", ".html"},
      {"text/plain", ".txt"},        {"text/xml", ".xml"},       {"video/mp4", ".mp4"},
      {"application/xml", ".xml"},   {"video/quicktime", ".mov"}};
  return table;
}

struct MagicCookie {
  void operator()(magic_t cookie) const { magic_close(cookie); }
};
using Magic = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCookie>;

// A fresh cookie per call: a libmagic handle must not be shared between threads, and
// uploads are rare enough that loading the (memory-mapped) database each time is cheap.
std::string ask(const std::vector<char>& bytes, int flags) {
  Magic cookie(magic_open(flags | MAGIC_ERROR));
  if (!cookie || magic_load(cookie.get(), nullptr) != 0) return {};
  const char* answer = magic_buffer(cookie.get(), bytes.data(), bytes.size());
  return answer ? answer : "";
}

bool readPrefix(const std::string& path, std::vector<char>& bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  bytes.resize(kSniffBytes);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return true;
}

}  // namespace

ContentType detectContentType(const std::string& path) {
  std::vector<char> bytes;
  if (!readPrefix(path, bytes) || bytes.empty()) return {kUnknown, ""};

  std::string mime = ask(bytes, MAGIC_MIME_TYPE);
  // "inode/..." names what the file is on disk, not its content.
  if (mime.empty() || mime == kUnknown || mime.rfind("inode/", 0) == 0) return {kUnknown, ""};

  if (auto usual = usualExtensions().find(mime); usual != usualExtensions().end()) {
    return {mime, usual->second};
  }
  // libmagic lists the extensions it knows as "jpeg/jpg/jpe/jfif", or "???" for none.
  std::string listed = ask(bytes, MAGIC_EXTENSION);
  std::string first = listed.substr(0, listed.find('/'));
  if (first.empty() || first == "???") return {mime, ""};
  return {mime, "." + first};
}

}  // namespace velto::transfer
