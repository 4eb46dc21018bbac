/*
 * Reads and writes data-file entries from their byte layout alone. Each entry is a 42-byte
 * little-endian header (crc, timestamp, key size, value size, flag, ttl, bucket size, status, data
 * structure, transaction id), followed by the bucket, key and value bytes. readEntries walks
 * entries from offset 0 and checks each one with referenceCrc32 over everything after the crc
 * field. encodeEntry builds the same layout, so tests can hand-make files for the store and check
 * what the store wrote. endOfData gives the offset where the next entry would start.
 */
#include "reference_reader.h"

namespace velto::dbtest {
namespace {

// Assembles width bytes starting at at, least significant first. For example, the bytes 45 00 00
// 00 with width 4 give 0x45, which is 69. The caller must have at + width bytes available.
uint64_t readLittle(const std::string& bytes, std::size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void writeLittle(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

uint32_t referenceCrc32(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // xored in only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<RefEntry> readEntries(const std::string& file) {
  std::vector<RefEntry> entries;
  std::size_t at = 0;
  // Fewer than 42 remaining bytes cannot hold a header. at never passes the file size, so the
  // subtraction cannot wrap.
  while (file.size() - at >= 42) {
    RefEntry e;
    e.offset = at;
    e.crc = static_cast<uint32_t>(readLittle(file, at + 0, 4));
    e.timestamp = readLittle(file, at + 4, 8);
    e.keySize = static_cast<uint32_t>(readLittle(file, at + 12, 4));
    e.valueSize = static_cast<uint32_t>(readLittle(file, at + 16, 4));
    e.flag = static_cast<uint16_t>(readLittle(file, at + 20, 2));
    e.ttl = static_cast<uint32_t>(readLittle(file, at + 22, 4));
    e.bucketSize = static_cast<uint32_t>(readLittle(file, at + 26, 4));
    e.status = static_cast<uint16_t>(readLittle(file, at + 30, 2));
    e.dataStructure = static_cast<uint16_t>(readLittle(file, at + 32, 2));
    e.txId = readLittle(file, at + 34, 8);
    // A zero crc, sizes and timestamp is the end marker, which the zero-filled tail of a file
    // provides.
    if (e.crc == 0 && e.keySize == 0 && e.valueSize == 0 && e.timestamp == 0) break;
    // An entry claiming more bytes than remain is cut short, so it is left out.
    if (e.size() > file.size() - at) break;
    std::size_t body = at + 42;
    e.bucket = file.substr(body, e.bucketSize);
    e.key = file.substr(body + e.bucketSize, e.keySize);
    e.value = file.substr(body + e.bucketSize + e.keySize, e.valueSize);
    e.crcOk = referenceCrc32(file.data() + at + 4, static_cast<std::size_t>(e.size() - 4)) == e.crc;
    entries.push_back(e);
    // Once a crc fails, the sizes in that header cannot be trusted to locate the next entry.
    if (!e.crcOk) break;
    at += static_cast<std::size_t>(e.size());
  }
  return entries;
}

uint64_t endOfData(const std::vector<RefEntry>& entries) {
  if (entries.empty()) return 0;
  return entries.back().offset + entries.back().size();
}

std::string encodeEntry(const RefPut& put) {
  std::string rest;
  writeLittle(rest, put.timestamp, 8);
  writeLittle(rest, put.key.size(), 4);
  writeLittle(rest, put.value.size(), 4);
  writeLittle(rest, put.flag, 2);
  writeLittle(rest, put.ttl, 4);
  writeLittle(rest, put.bucket.size(), 4);
  writeLittle(rest, put.status, 2);
  writeLittle(rest, put.dataStructure, 2);
  writeLittle(rest, put.txId, 8);
  rest += put.bucket + put.key + put.value;
  std::string entry;
  writeLittle(entry, referenceCrc32(rest.data(), rest.size()), 4);
  return entry + rest;
}

}  // namespace velto::dbtest
