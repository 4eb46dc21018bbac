#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace velto::transfer {

// The upload's multipart/form-data body (RFC 7578): a "deleteAfterTtl" field, then one
// "file" part per encrypted file, closed once after the last. The files stay on disk: their
// sizes are taken when the body is opened and their bytes are read while the body is written,
// so a body of any size costs one read buffer.
class MultipartBody {
 public:
  // Opens every file up front, so a missing one fails the upload before anything is sent.
  // The error is that of opening the first file that cannot be opened; files already opened
  // are closed again.
  static Result<MultipartBody> open(std::uint64_t fileTtl, const std::vector<std::string>& paths,
                                    std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string contentType() const;
  // Exact byte count of what writeTo hands out.
  std::uint64_t size() const { return size_; }

  // Hands the body to `sink` in order, in pieces of at most 64 KiB. A file that changed
  // length since it was opened fails the write: the announced length would be wrong.
  Status writeTo(const std::function<Status(std::string_view)>& sink) const;

 private:
  struct Piece;
  MultipartBody() = default;

  std::string boundary_;
  std::vector<std::shared_ptr<Piece>> pieces_;
  std::uint64_t size_ = 0;
};

// 30 random bytes as 60 hexadecimal digits: long enough that encrypted content never holds
// the delimiter by chance.
std::string randomBoundary();

// The file name as it stands inside the quoted filename parameter: backslash and double
// quote escaped, line breaks percent-encoded (they cannot appear in a header).
std::string quoteFileName(std::string_view name);

}  // namespace velto::transfer
