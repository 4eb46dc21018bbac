#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The on-disk entry of the settings store: a 42-byte little-endian header followed by the
// bucket name, the key and the value. docs/settings-file-format.md is the reference.
namespace velto::db::store {

inline constexpr uint64_t kDefaultSegmentSize = 8388608;  // 8 MiB
inline constexpr std::size_t kHeaderSize = 42;

inline constexpr uint16_t kFlagDelete = 0;
inline constexpr uint16_t kFlagSet = 1;
inline constexpr uint16_t kStatusUncommitted = 0;
inline constexpr uint16_t kStatusCommitted = 1;  // last entry of its transaction
inline constexpr uint16_t kDataStructureKeyValue = 2;

inline constexpr uint64_t kMaxFieldLength = 4294967295u;

struct Header {
  uint32_t crc = 0;
  uint64_t timestamp = 0;  // Unix seconds
  uint32_t keySize = 0;
  uint32_t valueSize = 0;
  uint16_t flag = 0;
  uint32_t ttl = 0;  // seconds after `timestamp`; 0 never expires
  uint32_t bucketSize = 0;
  uint16_t status = 0;
  uint16_t dataStructure = 0;
  uint64_t txId = 0;

  // Computed in 64 bits: three 32-bit lengths can exceed any 32-bit total.
  uint64_t entrySize() const {
    return uint64_t{kHeaderSize} + uint64_t{bucketSize} + uint64_t{keySize} + uint64_t{valueSize};
  }

  // The header that closes the data of a file. Fewer fields than the whole header are
  // compared on purpose: that is the rule every reader of these files applies.
  bool isEndMarker() const { return crc == 0 && keySize == 0 && valueSize == 0 && timestamp == 0; }
};

// Reads a header from exactly kHeaderSize bytes.
Header decodeHeader(const unsigned char* bytes);

// Writes every field of `header`, crc included as given, into kHeaderSize bytes.
void encodeHeader(const Header& header, unsigned char* bytes);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it), continuing from `crc`.
uint32_t crc32Update(uint32_t crc, const void* data, std::size_t size);

// The crc that an entry of `size` bytes starting at `entry` must carry: everything after
// the crc field itself.
uint32_t entryCrc(const unsigned char* entry, std::size_t size);

// Appends the encoded entry to `out`. The sizes and the crc of `header` are filled in from
// the texts; the lengths must each fit in 32 bits (the caller checks).
void appendEntry(std::string& out, Header header, std::string_view bucket, std::string_view key,
                 std::string_view value);

// Transaction ids: milliseconds since kTxIdEpochMs in bits 22..63, the node number in bits
// 12..21 and a sequence number in bits 0..11.
inline constexpr uint64_t kTxIdEpochMs = 1288834974657;
inline constexpr uint64_t kTxIdNode = 1;
inline constexpr uint64_t kTxIdSequenceMask = 0xfff;
inline constexpr uint64_t kTxIdNodeMask = 0x3ff;

constexpr uint64_t makeTxId(uint64_t millis, uint64_t node, uint64_t sequence) {
  return (millis << 22) | ((node & kTxIdNodeMask) << 12) | (sequence & kTxIdSequenceMask);
}

// Hands out strictly increasing ids. Within one millisecond the sequence counts up; when it
// runs out, or when the clock steps back, the millisecond part moves on past the last id
// given, so no two ids repeat and none goes backwards. Not thread-safe: the store calls it
// under its writer lock.
class TxIdGenerator {
 public:
  // `unixMillis`: the wall clock in milliseconds since the Unix epoch.
  uint64_t next(int64_t unixMillis);

  // Makes every later id greater than `id` (one read back from the files).
  void observe(uint64_t id);

 private:
  uint64_t lastMillis_ = 0;
  uint64_t lastSequence_ = 0;
  bool any_ = false;
};

}  // namespace velto::db::store
