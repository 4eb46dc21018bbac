// Settings store: how long opening a well-filled store takes, and what one settings save
// costs next to the bare write and sync it cannot avoid.
//
//   cmake -B build -DVELTO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build
//   build/bench/store_bench
//
// Files go to the system's temporary folder, which must be on a real disk for the save
// figures to mean anything.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "db/db.h"
#include "db/store/format.h"
#include "db/store/store.h"

namespace {

namespace store = velto::db::store;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeWhole(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  ::close(fd);
}

// A folder holding `entries` committed single-put transactions over `distinctKeys` keys of
// the settings bucket, laid out in 8 MiB data files as the store writes them. Built once per
// shape and kept for the whole run.
const std::string& filledFolder(int entries, int distinctKeys) {
  static std::map<std::pair<int, int>, std::unique_ptr<TempFolder>> folders;
  auto& slot = folders[{entries, distinctKeys}];
  if (slot) return slot->path();
  slot = std::make_unique<TempFolder>();
  std::string file;
  uint64_t number = 0;
  auto flush = [&] {
    file.resize(store::kDefaultSegmentSize, '\0');
    writeWhole(slot->path() + "/" + std::to_string(number++) + ".dat", file);
    file.clear();
  };
  store::TxIdGenerator ids;
  for (int i = 0; i < entries; ++i) {
    std::string key = "Setting" + std::to_string(i % distinctKeys);
    std::string value = R"({"Enabled":true,"n":)" + std::to_string(i) + "}";
    if (file.size() + store::kHeaderSize + 14 + key.size() + value.size() >
        store::kDefaultSegmentSize) {
      flush();
    }
    store::Header header;
    header.timestamp = 1700000000;
    header.flag = store::kFlagSet;
    header.status = store::kStatusCommitted;
    header.dataStructure = store::kDataStructureKeyValue;
    header.txId = ids.next(1700000000000 + i);
    store::appendEntry(file, header, "settingsBucket", key, value);
  }
  flush();
  return slot->path();
}

void BM_OpenStore(benchmark::State& state) {
  const auto entries = static_cast<int>(state.range(0));
  const auto keys = static_cast<int>(state.range(1));
  const std::string& folder = filledFolder(entries, keys);
  for (auto _ : state) {
    store::Store opened;
    store::Options options;
    options.directory = folder;
    if (!opened.open(options)) {
      state.SkipWithError("open failed");
      break;
    }
    opened.close();
  }
  state.counters["entries"] = entries;
}
BENCHMARK(BM_OpenStore)
    ->Args({100000, 100000})
    ->Args({100000, 14})
    ->Args({0, 1})
    ->ArgNames({"entries", "keys"})
    ->Unit(benchmark::kMillisecond);

// One save as the program makes it: DbWriteSetting on the process's store.
void BM_SettingsSave(benchmark::State& state) {
  TempFolder folder;
  if (!velto::db::InitializeDb(folder.path() + "/.velto")) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (!velto::db::DbWriteSetting("StartAtLogin", "1")) {
      state.SkipWithError("write failed");
      break;
    }
  }
  velto::db::CloseDb();
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A data file of the segment size, synced, as the store's active file would be; -1 on failure.
int openPreallocated(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(store::kDefaultSegmentSize)) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The floor: the same 69 bytes written at the end of a preallocated file and synced.
template <int (*Sync)(int)>
void BM_BareWrite(benchmark::State& state) {
  TempFolder folder;
  const std::string path = folder.path() + "/0.dat";
  int fd = openPreallocated(path);
  if (fd < 0) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string entry(69, 'e');
  off_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, entry.data(), entry.size(), offset) != 69 || Sync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    offset += 69;
    if (offset + 69 > static_cast<off_t>(store::kDefaultSegmentSize)) offset = 0;
  }
  ::close(fd);
}
BENCHMARK(BM_BareWrite<::fsync>)
    ->Name("BM_BareWriteFsync")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_BareWrite<::fdatasync>)
    ->Name("BM_BareWriteFdatasync")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The two side by side, alternating within each iteration, so that the disk's changing sync
// latency (large on shared machines) weighs on both alike. Counters: mean microseconds of
// each and their ratio.
void BM_SaveVsBareWrite(benchmark::State& state) {
  TempFolder folder;
  if (!velto::db::InitializeDb(folder.path() + "/.velto")) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string path = folder.path() + "/bare.dat";
  int fd = openPreallocated(path);
  if (fd < 0) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::string entry(69, 'e');
  off_t offset = 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration save{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool saved = velto::db::DbWriteSetting("StartAtLogin", "1").isOk();
    auto t1 = Clock::now();
    bool wrote = ::pwrite(fd, entry.data(), entry.size(), offset) == 69 && ::fsync(fd) == 0;
    auto t2 = Clock::now();
    if (!saved || !wrote) {
      state.SkipWithError("write failed");
      break;
    }
    save += t1 - t0;
    bare += t2 - t1;
    offset += 69;
    if (offset + 69 > static_cast<off_t>(store::kDefaultSegmentSize)) offset = 0;
  }
  ::close(fd);
  velto::db::CloseDb();
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  };
  state.counters["save_us"] = micros(save);
  state.counters["bare_fsync_us"] = micros(bare);
  state.counters["ratio"] = micros(bare) > 0 ? micros(save) / micros(bare) : 0;
}
BENCHMARK(BM_SaveVsBareWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
