// Feeds arbitrary bytes to the settings store's file reader, as the active data file and as
// a sealed one, and then to a real open of a folder holding them. Beyond "no crash, no read
// out of bounds" it checks what the store promises: entries come back contiguous from offset
// 0, a damaged file is refused, and once an open succeeds a write lands and the folder opens
// again with it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/store/scan.h"
#include "db/store/store.h"

namespace {

using velto::db::store::MemorySource;
using velto::db::store::ScannedEntry;
using velto::db::store::ScanResult;
using velto::db::store::SegmentRole;

constexpr uint64_t kSegment = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

void scanInMemory(const uint8_t* data, size_t size, SegmentRole role) {
  MemorySource source({data, size});
  uint64_t expected = 0;
  auto result = velto::db::store::scanSegment(source, role, [&](ScannedEntry&& entry) {
    check(entry.offset == expected);
    check(entry.bucket.size() == entry.header.bucketSize);
    check(entry.key.size() == entry.header.keySize);
    check(entry.value.size() == entry.header.valueSize);
    expected += entry.header.entrySize();
    check(expected <= size);
  });
  check(result.isOk());  // reads from memory cannot fail
  const ScanResult& scan = result.value();
  check(scan.end == expected);
  if (scan.outcome == ScanResult::Outcome::kTorn) {
    check(role == SegmentRole::kActive);
    check(scan.tornEnd > scan.end && scan.tornEnd <= size);
  }
}

// A folder on a memory file system when there is one: commits sync, and syncing a disk for
// every input would slow the fuzzer to a crawl.
const std::string& folder() {
  static const std::string path = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "velto-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return true;
  }();
  (void)cleanup;
  return path;
}

void openFromFile(const uint8_t* data, size_t size) {
  const std::string file = folder() + "/0.dat";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  check(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  velto::db::store::Options options;
  options.directory = folder();
  options.segmentSize = kSegment;
  {
    velto::db::store::Store store;
    if (!store.open(options)) return;
    velto::Status put = store.update(
        [](velto::db::store::WriteTx& tx) { return tx.put("settingsBucket", "Fuzz", "1"); });
    check(put.isOk());
  }
  velto::db::store::Store again;
  check(again.open(options).isOk());
  velto::Status seen = again.view([](const velto::db::store::ReadTx& tx) -> velto::Status {
    auto value = tx.get("settingsBucket", "Fuzz");
    if (!value || value.value() != "1") return velto::Error{"lost"};
    return {};
  });
  check(seen.isOk());
  // Rotation may have added files; start the next input from one file again.
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    std::filesystem::remove(entry.path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scanInMemory(data, size, SegmentRole::kActive);
  scanInMemory(data, size, SegmentRole::kSealed);
  openFromFile(data, size);
  return 0;
}
