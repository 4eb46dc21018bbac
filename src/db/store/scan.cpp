#include "db/store/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace velto::db::store {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// A sliding window over the source, refilled with reads of at least kReadChunk bytes so that
// small entries do not cost a system call each.
class Window {
 public:
  explicit Window(const ByteSource& source) : source_(source) {}

  // The bytes [offset, offset + size); the range must lie within the source.
  Result<const unsigned char*> get(uint64_t offset, std::size_t size) {
    if (offset >= start_ && offset + size <= start_ + length_) {
      return buffer_.data() + (offset - start_);
    }
    uint64_t available = source_.size() - offset;
    auto length =
        static_cast<std::size_t>(std::min<uint64_t>(available, std::max(size, kReadChunk)));
    if (buffer_.size() < length) buffer_.resize(length);
    Status read = source_.read(offset, buffer_.data(), length);
    if (!read) {
      length_ = 0;
      return read.error();
    }
    start_ = offset;
    length_ = length;
    return buffer_.data();
  }

 private:
  const ByteSource& source_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;
  std::size_t length_ = 0;
};

// Written without an early exit so that the compiler can vectorise it: nearly all of the
// active file is zero tail, checked at every open.
bool allZero(const unsigned char* bytes, std::size_t size) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < size; ++i) any = static_cast<unsigned char>(any | bytes[i]);
  return any == 0;
}

// One past the last non-zero byte in [from, to), or `from` when the range is all zeros.
// Reads backwards so the search ends at the first chunk that holds data.
Result<uint64_t> lastNonZeroEnd(const ByteSource& source, uint64_t from, uint64_t to) {
  std::vector<unsigned char> chunk;
  uint64_t end = to;
  while (end > from) {
    auto length = static_cast<std::size_t>(std::min<uint64_t>(end - from, kReadChunk));
    uint64_t start = end - length;
    chunk.resize(length);
    Status read = source.read(start, chunk.data(), length);
    if (!read) return read.error();
    if (!allZero(chunk.data(), length)) {
      for (std::size_t i = length; i > 0; --i) {
        if (chunk[i - 1] != 0) return start + i;
      }
    }
    end = start;
  }
  return from;
}

ScanResult damaged(uint64_t at) { return {ScanResult::Outcome::kDamaged, at, 0}; }

// The active file stops being read at `at`; anything non-zero from there on is what an
// interrupted write left behind.
Result<ScanResult> stopInActive(const ByteSource& source, uint64_t at) {
  Result<uint64_t> tail = lastNonZeroEnd(source, at, source.size());
  if (!tail) return tail.error();
  if (tail.value() == at) return ScanResult{ScanResult::Outcome::kClean, at, 0};
  return ScanResult{ScanResult::Outcome::kTorn, at, tail.value()};
}

}  // namespace

Status MemorySource::read(uint64_t offset, unsigned char* out, std::size_t size) const {
  if (offset > bytes_.size() || size > bytes_.size() - offset) {
    return Error{"read past the end of the data"};
  }
  if (size > 0) std::memcpy(out, bytes_.data() + offset, size);
  return {};
}

Status FileSource::read(uint64_t offset, unsigned char* out, std::size_t size) const {
  while (size > 0) {
    ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error{"cannot read " + name_ + ": " + std::strerror(errno)};
    }
    if (got == 0) return Error{"cannot read " + name_ + ": file is shorter than expected"};
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<ScanResult> scanSegment(const ByteSource& source, SegmentRole role,
                               const std::function<void(ScannedEntry&&)>& onEntry) {
  const bool active = role == SegmentRole::kActive;
  const uint64_t size = source.size();
  Window window(source);
  uint64_t offset = 0;
  while (offset < size) {
    const uint64_t remaining = size - offset;
    if (remaining < kHeaderSize) {
      // Too short for a header. A sealed file was left when the next entry did not fit, so
      // this is unused space; in the active file it may hold the start of a torn write.
      if (!active) break;
      return stopInActive(source, offset);
    }

    Result<const unsigned char*> head = window.get(offset, kHeaderSize);
    if (!head) return head.error();
    const Header header = decodeHeader(head.value());
    if (header.isEndMarker()) {
      if (!active) return ScanResult{ScanResult::Outcome::kClean, offset, 0};
      return stopInActive(source, offset);
    }

    const uint64_t entrySize = header.entrySize();
    if (entrySize > remaining) {
      if (!active) return damaged(offset);
      return stopInActive(source, offset);
    }

    Result<const unsigned char*> bytes = window.get(offset, static_cast<std::size_t>(entrySize));
    if (!bytes) return bytes.error();
    const unsigned char* entry = bytes.value();
    if (entryCrc(entry, static_cast<std::size_t>(entrySize)) != header.crc) {
      if (!active) return damaged(offset);
      // A write that stopped part-way leaves its entry followed by nothing but zeros. Data
      // after a bad entry means the damage came from elsewhere, and dropping the entry would
      // hide it.
      Result<uint64_t> after = lastNonZeroEnd(source, offset + entrySize, size);
      if (!after) return after.error();
      if (after.value() != offset + entrySize) return damaged(offset);
      return stopInActive(source, offset);
    }

    ScannedEntry scanned;
    scanned.offset = offset;
    scanned.header = header;
    const auto* text = reinterpret_cast<const char*>(entry + kHeaderSize);
    scanned.bucket.assign(text, header.bucketSize);
    text += header.bucketSize;
    scanned.key.assign(text, header.keySize);
    text += header.keySize;
    scanned.value.assign(text, header.valueSize);
    onEntry(std::move(scanned));
    offset += entrySize;
  }
  return ScanResult{ScanResult::Outcome::kClean, std::min(offset, size), 0};
}

}  // namespace velto::db::store
