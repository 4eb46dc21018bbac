#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "db/store/format.h"
#include "support/result.h"

// Reading one data file entry by entry. Kept apart from the store so that the same code runs
// over a file and over bytes in memory (the fuzz target feeds it arbitrary input).
namespace velto::db::store {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `size` bytes from `offset`; the range lies within size().
  virtual Status read(uint64_t offset, unsigned char* out, std::size_t size) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Status read(uint64_t offset, unsigned char* out, std::size_t size) const override;

 private:
  std::span<const unsigned char> bytes_;
};

// Plain positioned reads on an open descriptor; `name` only words the errors.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size, std::string name)
      : fd_(fd), size_(size), name_(std::move(name)) {}
  uint64_t size() const override { return size_; }
  Status read(uint64_t offset, unsigned char* out, std::size_t size) const override;

 private:
  int fd_;
  uint64_t size_;
  std::string name_;
};

struct ScannedEntry {
  uint64_t offset = 0;
  Header header;
  std::string bucket;
  std::string key;
  std::string value;
};

// The active file is the one that takes the next write; a write interrupted by a crash can
// only have hit it. Every other file was complete when the store moved on from it.
enum class SegmentRole { kActive, kSealed };

struct ScanResult {
  enum class Outcome {
    kClean,    // entries, then the end marker or the end of the file
    kTorn,     // the active file ends in the remains of an interrupted write
    kDamaged,  // an entry that fails its crc or runs past the end, where no crash explains it
  };
  Outcome outcome = Outcome::kClean;
  // kClean, kTorn: where the next entry goes (just after the last whole entry).
  // kDamaged: where the damaged entry starts.
  uint64_t end = 0;
  // kTorn: the bytes [end, tornEnd) are left over from the interrupted write and not zero;
  // they have to be overwritten with zeros before the file is trustworthy again.
  uint64_t tornEnd = 0;
};

// Reads entries from offset 0 until the end marker, the end of the source, or the first
// entry that cannot be trusted, handing every whole entry with a good crc to `onEntry` in
// file order. No allocation is sized from a length in the data without first checking that
// the source holds that many bytes. The error is for failing reads only; the state of the
// data is in the result.
Result<ScanResult> scanSegment(const ByteSource& source, SegmentRole role,
                               const std::function<void(ScannedEntry&&)>& onEntry);

}  // namespace velto::db::store
