#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A second reader and writer of the settings data files, written from the file format
// description alone and sharing no code with the store, so that the two check each other.
namespace velto::dbtest {

// CRC-32 computed bit by bit (reflected polynomial 0xEDB88320), independent of zlib.
uint32_t referenceCrc32(const void* data, std::size_t size);

struct RefEntry {
  uint64_t offset = 0;
  uint32_t crc = 0;
  uint64_t timestamp = 0;
  uint32_t keySize = 0;
  uint32_t valueSize = 0;
  uint16_t flag = 0;
  uint32_t ttl = 0;
  uint32_t bucketSize = 0;
  uint16_t status = 0;
  uint16_t dataStructure = 0;
  uint64_t txId = 0;
  std::string bucket;
  std::string key;
  std::string value;
  bool crcOk = false;

  uint64_t size() const { return 42 + uint64_t{bucketSize} + keySize + valueSize; }
};

// Entries from offset 0 up to the end marker, the end of the bytes or an entry cut short.
// Reading also stops after the first entry whose crc does not match (that entry is included
// with crcOk false).
std::vector<RefEntry> readEntries(const std::string& file);

// Offset just after the last entry that readEntries returned with a good crc, when all of
// them are good.
uint64_t endOfData(const std::vector<RefEntry>& entries);

struct RefPut {
  std::string bucket = "settingsBucket";
  std::string key;
  std::string value;
  uint64_t timestamp = 1700000000;
  uint16_t flag = 1;
  uint32_t ttl = 0;
  uint16_t status = 1;
  uint16_t dataStructure = 2;
  uint64_t txId = 0;
};

// The bytes of one entry with its crc.
std::string encodeEntry(const RefPut& put);

}  // namespace velto::dbtest
