#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/store/store.h"
#include "support/temp_dir.h"

namespace velto::dbtest {

// 2023-11-14 22:13:20.123 UTC, so timestamps and transaction ids are known in advance.
inline constexpr int64_t kFixedMillis = 1700000000123;

// A store folder a few levels below a fresh temporary folder, so opening has parents to make.
class StoreFolder {
 public:
  std::filesystem::path dir() const { return tmp_.path() / "home" / "velto" / ".velto"; }
  std::filesystem::path file(uint64_t number) const {
    return dir() / (std::to_string(number) + ".dat");
  }
  // Whole data files are 8 MiB; read them in one go rather than byte by byte.
  std::string read(uint64_t number) const {
    std::ifstream in(file(number), std::ios::binary);
    EXPECT_TRUE(in.good()) << file(number);
    std::string bytes(std::filesystem::file_size(file(number)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  void write(uint64_t number, const std::string& bytes) const {
    testing::writeFile(file(number), bytes);
  }

  db::store::Options options(uint64_t segmentSize = db::store::kDefaultSegmentSize) const {
    db::store::Options o;
    o.directory = dir().string();
    o.segmentSize = segmentSize;
    return o;
  }

 private:
  testing::TempDir tmp_;
};

inline Status put(db::store::Store& store, const std::string& bucket, const std::string& key,
                  const std::string& value, uint32_t ttl = 0) {
  return store.update([&](db::store::WriteTx& tx) { return tx.put(bucket, key, value, ttl); });
}

inline Result<std::string> get(const db::store::Store& store, const std::string& bucket,
                               const std::string& key) {
  std::string value;
  Status status = store.view([&](const db::store::ReadTx& tx) -> Status {
    Result<std::string> found = tx.get(bucket, key);
    if (!found) return found.error();
    value = found.value();
    return {};
  });
  if (!status) return status.error();
  return value;
}

// The stored value, or the error text in angle brackets: compact in table assertions.
inline std::string valueOr(const db::store::Store& store, const std::string& bucket,
                           const std::string& key) {
  Result<std::string> found = get(store, bucket, key);
  return found ? found.value() : "<" + found.error().text + ">";
}

inline bool allZero(const std::string& bytes, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace velto::dbtest
