// The store's transactions, buckets, expiry and life cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "db/store/store.h"
#include "reference_reader.h"
#include "store_helpers.h"

namespace velto::dbtest {
namespace {

using db::store::ReadTx;
using db::store::Store;
using db::store::WriteTx;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.open(options()).isOk()); }

  db::store::Options options() {
    auto o = folder.options(64 * 1024);
    o.clockMillis = [this] { return clock.load(); };
    return o;
  }

  void reopen() {
    store.close();
    ASSERT_TRUE(store.open(options()).isOk());
  }

  StoreFolder folder;
  std::atomic<int64_t> clock{kFixedMillis};
  Store store;
};

TEST_F(StoreTest, MissingBucketAndMissingKeyAreDistinctErrors) {
  EXPECT_EQ(valueOr(store, "settingsBucket", "Language"), "<bucket not found: settingsBucket>");
  ASSERT_TRUE(put(store, "settingsBucket", "Language", "de").isOk());
  EXPECT_EQ(valueOr(store, "settingsBucket", "Theme"), "<key not found: Theme>");
  EXPECT_EQ(valueOr(store, "other", "Language"), "<bucket not found: other>");
  ASSERT_TRUE(put(store, "other", "Language", "fr").isOk());
  EXPECT_EQ(valueOr(store, "settingsBucket", "Language"), "de");
  EXPECT_EQ(valueOr(store, "other", "Language"), "fr");
}

TEST_F(StoreTest, LaterPutWinsNowAndAfterReopen) {
  ASSERT_TRUE(put(store, "b", "k", "first").isOk());
  ASSERT_TRUE(put(store, "b", "k", "second").isOk());
  EXPECT_EQ(valueOr(store, "b", "k"), "second");
  reopen();
  EXPECT_EQ(valueOr(store, "b", "k"), "second");
  EXPECT_EQ(readEntries(folder.read(0)).size(), 2u);
}

TEST_F(StoreTest, BinaryKeysAndValuesRoundTrip) {
  const std::string key("k\0ey", 4);
  const std::string value("\0\xff\n{\"Password\":\"\xc3\xa9\"}", 21);
  ASSERT_TRUE(put(store, "b", key, value).isOk());
  ASSERT_TRUE(put(store, "b", "empty", "").isOk());
  reopen();
  EXPECT_EQ(valueOr(store, "b", key), value);
  EXPECT_EQ(valueOr(store, "b", "empty"), "");
}

TEST_F(StoreTest, ValuesExpireAfterTheirTimeToLive) {
  ASSERT_TRUE(put(store, "b", "short", "v", 10).isOk());
  ASSERT_TRUE(put(store, "b", "forever", "v", 0).isOk());
  struct Case {
    int64_t laterSeconds;
    const char* shortValue;
  } cases[] = {
      {0, "v"}, {9, "v"}, {10, "<key not found: short>"}, {100000, "<key not found: short>"}};
  for (bool reopened : {false, true}) {
    if (reopened) reopen();  // expiry is judged from the stored timestamp, not the load time
    for (const Case& c : cases) {
      SCOPED_TRACE(c.laterSeconds);
      clock = kFixedMillis + c.laterSeconds * 1000;
      EXPECT_EQ(valueOr(store, "b", "short"), c.shortValue);
      EXPECT_EQ(valueOr(store, "b", "forever"), "v");
    }
    clock = kFixedMillis;
  }
}

TEST_F(StoreTest, FailedTransactionLeavesNoTrace) {
  ASSERT_TRUE(put(store, "b", "kept", "1").isOk());
  const std::string before = folder.read(0);
  const uint64_t offset = store.activeOffset();
  Status status = store.update([](WriteTx& tx) {
    EXPECT_TRUE(tx.put("b", "kept", "2").isOk());
    EXPECT_TRUE(tx.put("b", "new", "3").isOk());
    return Status(Error{"changed my mind"});
  });
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.error().text, "changed my mind");
  EXPECT_EQ(valueOr(store, "b", "kept"), "1");
  EXPECT_EQ(valueOr(store, "b", "new"), "<key not found: new>");
  EXPECT_EQ(store.activeOffset(), offset);
  EXPECT_EQ(folder.read(0), before);
}

TEST_F(StoreTest, WritableTransactionSeesItsOwnChangesOthersDoNot) {
  ASSERT_TRUE(put(store, "b", "gone", "x").isOk());
  ASSERT_TRUE(store
                  .update([this](WriteTx& tx) {
                    EXPECT_TRUE(tx.put("b", "k", "pending").isOk());
                    EXPECT_TRUE(tx.remove("b", "gone").isOk());
                    EXPECT_EQ(tx.get("b", "k").value(), "pending");
                    EXPECT_FALSE(tx.get("b", "gone").isOk());
                    EXPECT_FALSE(tx.remove("b", "gone").isOk());
                    EXPECT_TRUE(tx.put("fresh", "a", "1").isOk());
                    EXPECT_EQ(tx.get("fresh", "b").error().text, "key not found: b");
                    // Readers meanwhile still see the committed state.
                    EXPECT_EQ(valueOr(store, "b", "k"), "<key not found: k>");
                    EXPECT_EQ(valueOr(store, "b", "gone"), "x");
                    return Status{};
                  })
                  .isOk());
  EXPECT_EQ(valueOr(store, "b", "k"), "pending");
  EXPECT_EQ(valueOr(store, "b", "gone"), "<key not found: gone>");
}

TEST_F(StoreTest, RemovingAnAbsentKeyFailsAndWritesNothing) {
  const uint64_t offset = store.activeOffset();
  Status status = store.update([](WriteTx& tx) { return tx.remove("b", "never"); });
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.error().text, "bucket not found: b");
  EXPECT_EQ(store.activeOffset(), offset);
}

TEST_F(StoreTest, EmptyTransactionWritesNothing) {
  ASSERT_TRUE(store.update([](WriteTx&) { return Status{}; }).isOk());
  EXPECT_EQ(store.activeOffset(), 0u);
  EXPECT_TRUE(allZero(folder.read(0), 0, 64 * 1024));
}

TEST_F(StoreTest, LifeCycle) {
  ASSERT_TRUE(put(store, "b", "k", "v").isOk());
  const std::string before = folder.read(0);
  EXPECT_FALSE(store.open(options()).isOk());  // already open
  store.close();
  store.close();  // second close: nothing happens
  EXPECT_FALSE(store.isOpen());
  EXPECT_EQ(folder.read(0), before);  // closing wrote nothing

  EXPECT_EQ(valueOr(store, "b", "k"), "<store is closed>");
  Status write = put(store, "b", "k", "w");
  ASSERT_FALSE(write.isOk());
  EXPECT_EQ(write.error().text, "store is closed");
  EXPECT_EQ(folder.read(0), before);

  ASSERT_TRUE(store.open(options()).isOk());
  EXPECT_EQ(valueOr(store, "b", "k"), "v");

  Store neverOpened;
  neverOpened.close();
  EXPECT_FALSE(neverOpened.isOpen());
  EXPECT_EQ(valueOr(neverOpened, "b", "k"), "<store is closed>");
}

// Key of one writer's half pair. (Built with append: g++ 12 at -O3 reports a false -Wrestrict
// on pairKey('a', w).)
std::string pairKey(char half, int writer) {
  std::string key(1, half);
  key.append(std::to_string(writer));
  return key;
}

// Writers each commit pairs (a, b) with equal values; readers must never see a pair half
// applied, nor a value go backwards.
TEST_F(StoreTest, ConcurrentWritersAndReadersSeeWholeTransactions) {
  constexpr int kWriters = 4;
  constexpr int kCommits = 40;
  constexpr int kReaders = 4;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kCommits; ++i) {
        Status s = store.update([&](WriteTx& tx) {
          std::string v = std::to_string(i);
          if (Status a = tx.put("pairs", pairKey('a', w), v); !a) return a;
          return tx.put("pairs", pairKey('b', w), v);
        });
        if (!s) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::vector<int> seen(kWriters, 0);
      while (writing) {
        for (int w = 0; w < kWriters; ++w) {
          std::string a, b;
          Status s = store.view([&](const ReadTx& tx) -> Status {
            auto ra = tx.get("pairs", pairKey('a', w));
            auto rb = tx.get("pairs", pairKey('b', w));
            if (ra.isOk() != rb.isOk()) return Error{"half a pair"};
            if (ra) a = ra.value(), b = rb.value();
            return {};
          });
          if (!s || a != b) ++failures;
          int now = a.empty() ? 0 : std::stoi(a);
          if (now < seen[w]) ++failures;
          seen[w] = now;
        }
        std::this_thread::yield();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  reopen();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(valueOr(store, "pairs", pairKey('a', w)), std::to_string(kCommits));
  }
  // One status-1 entry per transaction, each with its own id, in id order on disk.
  auto entries = readEntries(folder.read(0));
  for (uint64_t n = 1; std::filesystem::exists(folder.file(n)); ++n) {
    auto more = readEntries(folder.read(n));
    entries.insert(entries.end(), more.begin(), more.end());
  }
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 * kWriters * kCommits));
  std::set<uint64_t> ids;
  uint64_t last = 0;
  for (std::size_t i = 0; i < entries.size(); i += 2) {
    EXPECT_EQ(entries[i].status, 0);
    EXPECT_EQ(entries[i + 1].status, 1);
    EXPECT_EQ(entries[i].txId, entries[i + 1].txId);
    EXPECT_GT(entries[i].txId, last);
    last = entries[i].txId;
    ids.insert(last);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kCommits));
}

}  // namespace
}  // namespace velto::dbtest
