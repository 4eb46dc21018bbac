/*
 * Converts the 42-byte entry header to and from little-endian bytes, checksums entries with zlib's
 * CRC-32 and hands out transaction ids. appendEntry ties the first parts together: it lays out
 * header space, bucket, key and value, encodes the header, then computes the crc over every byte
 * after the crc field and patches it in. TxIdGenerator keeps the last millisecond and sequence it
 * issued or observed, so the ids it returns keep rising.
 */
#include "db/store/format.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velto::db::store {
namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  // Bytes are folded from the last down, so the first byte is the least significant: 01 00 00 00
  // reads as 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Field offsets inside the header.
constexpr std::size_t kCrcAt = 0;
constexpr std::size_t kTimestampAt = 4;
constexpr std::size_t kKeySizeAt = 12;
constexpr std::size_t kValueSizeAt = 16;
constexpr std::size_t kFlagAt = 20;
constexpr std::size_t kTtlAt = 22;
constexpr std::size_t kBucketSizeAt = 26;
constexpr std::size_t kStatusAt = 30;
constexpr std::size_t kDataStructureAt = 32;
constexpr std::size_t kTxIdAt = 34;
static_assert(kTxIdAt + 8 == kHeaderSize);

}  // namespace

Header decodeHeader(const unsigned char* bytes) {
  Header h;
  h.crc = get32(bytes + kCrcAt);
  h.timestamp = get64(bytes + kTimestampAt);
  h.keySize = get32(bytes + kKeySizeAt);
  h.valueSize = get32(bytes + kValueSizeAt);
  h.flag = get16(bytes + kFlagAt);
  h.ttl = get32(bytes + kTtlAt);
  h.bucketSize = get32(bytes + kBucketSizeAt);
  h.status = get16(bytes + kStatusAt);
  h.dataStructure = get16(bytes + kDataStructureAt);
  h.txId = get64(bytes + kTxIdAt);
  return h;
}

void encodeHeader(const Header& header, unsigned char* bytes) {
  put32(bytes + kCrcAt, header.crc);
  put64(bytes + kTimestampAt, header.timestamp);
  put32(bytes + kKeySizeAt, header.keySize);
  put32(bytes + kValueSizeAt, header.valueSize);
  put16(bytes + kFlagAt, header.flag);
  put32(bytes + kTtlAt, header.ttl);
  put32(bytes + kBucketSizeAt, header.bucketSize);
  put16(bytes + kStatusAt, header.status);
  put16(bytes + kDataStructureAt, header.dataStructure);
  put64(bytes + kTxIdAt, header.txId);
}

uint32_t crc32Update(uint32_t crc, const void* data, std::size_t size) {
  // zlib takes 32-bit lengths; feed larger spans in pieces.
  const auto* p = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (size > 0) {
    // With a 32-bit uInt, a 5 GiB span takes two calls: 4 GiB minus one byte, then the rest.
    auto piece = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    value = ::crc32(value, p, piece);
    p += piece;
    size -= piece;
  }
  return static_cast<uint32_t>(value);
}

uint32_t entryCrc(const unsigned char* entry, std::size_t size) {
  // The first 4 bytes are the crc field itself, so `size` must be at least 4.
  return crc32Update(0, entry + 4, size - 4);
}

void appendEntry(std::string& out, Header header, std::string_view bucket, std::string_view key,
                 std::string_view value) {
  header.bucketSize = static_cast<uint32_t>(bucket.size());
  header.keySize = static_cast<uint32_t>(key.size());
  header.valueSize = static_cast<uint32_t>(value.size());
  std::size_t start = out.size();
  out.resize(start + kHeaderSize);
  out.append(bucket);
  out.append(key);
  out.append(value);
  // The pointer is taken only after all appends, since each append may move the buffer.
  auto* entry = reinterpret_cast<unsigned char*>(out.data() + start);
  // The crc bytes lie outside the checksummed span; zero only holds their place until the real
  // value is written below.
  header.crc = 0;
  encodeHeader(header, entry);
  header.crc = entryCrc(entry, out.size() - start);
  put32(entry + kCrcAt, header.crc);
}

uint64_t TxIdGenerator::next(int64_t unixMillis) {
  uint64_t millis = 0;
  // A clock at or before the id epoch counts as millisecond 0.
  if (unixMillis > 0 && static_cast<uint64_t>(unixMillis) > kTxIdEpochMs) {
    millis = static_cast<uint64_t>(unixMillis) - kTxIdEpochMs;
  }
  uint64_t sequence = 0;
  // A repeated or earlier millisecond reuses the last one with the next sequence: after (100,
  // 4095), any clock up to 100 gives sequence 4096, past the mask, so the id becomes (101, 0).
  if (any_ && millis <= lastMillis_) {
    millis = lastMillis_;
    sequence = lastSequence_ + 1;
    if (sequence > kTxIdSequenceMask) {
      ++millis;
      sequence = 0;
    }
  }
  any_ = true;
  lastMillis_ = millis;
  lastSequence_ = sequence;
  return makeTxId(millis, kTxIdNode, sequence);
}

void TxIdGenerator::observe(uint64_t id) {
  // The node bits 12..21 are dropped; only millisecond and sequence order the ids.
  uint64_t millis = id >> 22;
  uint64_t sequence = id & kTxIdSequenceMask;
  // Only a larger id moves the state, so observing ids in any order leaves the greatest.
  if (!any_ || millis > lastMillis_ || (millis == lastMillis_ && sequence > lastSequence_)) {
    any_ = true;
    lastMillis_ = millis;
    lastSequence_ = sequence;
  }
}

}  // namespace velto::db::store
