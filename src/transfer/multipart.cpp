/*
 * Builds an upload body as an ordered list of pieces, each either literal text or an open file
 * descriptor, and adds up their byte counts while building, so size() is exact before any byte is
 * sent. open does all opening, stat checks and size counting. writeTo then walks the same pieces
 * in order: it passes text to the sink as it stands and reads files in chunks with pread at
 * explicit offsets. The pieces are held through shared_ptr, so copies of a MultipartBody share the
 * same descriptors.
 */
#include "transfer/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "transfer/files.h"

namespace velto::transfer {

// Either literal text or a whole file.
struct MultipartBody::Piece {
  std::string text;
  // A piece with a valid descriptor counts as a file and its text is ignored; writeTo tells the
  // two kinds apart by this test alone.
  files::UniqueFd fd;
  std::string path;
  std::uint64_t length = 0;
};

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string boundary;
  boundary.reserve(60);
  // Each of the 30 rounds keeps the low 8 bits of one random_device draw and writes the high
  // nibble, then the low one. For example, 0xa7 gives "a7", so the result is always 60 characters.
  for (int i = 0; i < 30; ++i) {
    auto byte = static_cast<unsigned>(random() & 0xffu);
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0xfu];
  }
  return boundary;
}

std::string quoteFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // For example, a"b\c becomes a\"b\\c and a line feed becomes %0A. Every other byte, non-ASCII
  // ones included, is copied unchanged.
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<MultipartBody> MultipartBody::open(std::uint64_t fileTtl,
                                          const std::vector<std::string>& paths,
                                          std::string boundary) {
  MultipartBody body;
  body.boundary_ = std::move(boundary);
  const std::string delimiter = "--" + body.boundary_ + "\r\n";

  auto addText = [&body](std::string text) {
    auto piece = std::make_shared<Piece>();
    body.size_ += text.size();
    piece->text = std::move(text);
    body.pieces_.push_back(std::move(piece));
  };

  // A TTL of 0 still sends the field, but with an empty value.
  addText(delimiter + "Content-Disposition: form-data; name=\"deleteAfterTtl\"\r\n\r\n" +
          (fileTtl != 0 ? std::to_string(fileTtl) : "") + "\r\n");

  for (const auto& path : paths) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Returning here destroys body, and with it the pieces that hold descriptors of earlier paths,
    // which closes them.
    if (!fd.valid()) return files::pathError("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return files::pathError("stat", path, errno);
    if (S_ISDIR(info.st_mode)) return files::pathError("read", path, EISDIR);
    // The length goes into the request header before any byte is read, so it must be known.
    if (!S_ISREG(info.st_mode)) return Error{"read " + path + ": not a regular file"};

    addText(delimiter + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            quoteFileName(baseName(path)) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n");
    auto piece = std::make_shared<Piece>();
    piece->fd = std::move(fd);
    piece->path = path;
    // The length is fixed at stat time. writeTo sends exactly this many bytes, so growth after
    // opening is not sent and shrinking fails the write.
    piece->length = static_cast<std::uint64_t>(info.st_size);
    body.size_ += piece->length;
    body.pieces_.push_back(std::move(piece));
    addText("\r\n");
  }
  // The closing delimiter adds two dashes after the boundary. With no paths, size is just the TTL
  // part plus this line.
  addText("--" + body.boundary_ + "--\r\n");
  return body;
}

std::string MultipartBody::contentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Status MultipartBody::writeTo(const std::function<Status(std::string_view)>& sink) const {
  std::vector<char> buffer;
  for (const auto& piece : pieces_) {
    if (!piece->fd.valid()) {
      if (auto sent = sink(piece->text); !sent) return sent;
      continue;
    }
    buffer.resize(kChunk);
    std::uint64_t offset = 0;
    // Short reads only advance offset. After EINTR the loop retries at the same offset, because
    // nothing was read.
    while (offset < piece->length) {
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, piece->length - offset));
      // pread keeps the body writable more than once (a retry) without seeking back.
      ssize_t got = ::pread(piece->fd.get(), buffer.data(), want, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return files::pathError("read", piece->path, errno);
      }
      // A read returning 0 before length bytes means end of file came early.
      if (got == 0) return Error{"read " + piece->path + ": the file shrank while being sent"};
      offset += static_cast<std::uint64_t>(got);
      if (auto sent = sink({buffer.data(), static_cast<size_t>(got)}); !sent) return sent;
    }
  }
  return {};
}

}  // namespace velto::transfer
