// The bytes the store writes, checked against the independent reader and against vectors
// computed with Python's zlib.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "db/store/format.h"
#include "db/store/store.h"
#include "reference_reader.h"
#include "store_helpers.h"

namespace velto::dbtest {
namespace {

using db::store::Store;

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped, so "4a6" gives
// the single byte 0x4a.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Computed with Python 3 (zlib.crc32, struct.pack('<IQIIHIIHHQ', ...)) for the entry that
// saving StartAtLogin = "1" writes at kFixedMillis:
//   ms = 1700000000123; txid = ((ms - 1288834974657) << 22) | (1 << 12) | 0
//   rest = struct.pack('<QIIHIIHHQ', ms // 1000, 12, 1, 1, 0, 14, 1, 2, txid)
//          + b"settingsBucket" + b"StartAtLogin" + b"1"
//   entry = struct.pack('<I', zlib.crc32(rest)) + rest      # crc 0x2007fed4, 69 bytes
const std::string kStartAtLoginEntryHex =
    "d4fe072000f15365000000000c000000010000000100000000000e000000010002000010802e19d6ee177365"
    "7474696e67734275636b6574537461727441744c6f67696e31";

TEST(StoreCrc, AgreesWithZlibVectors) {
  // "123456789" is the standard check input; 0xcbf43926 its CRC-32 (Python zlib agrees).
  const std::string check = "123456789";
  // crc32Update starts from 0, and passing it a previous result continues the same checksum, as
  // the split check below relies on.
  EXPECT_EQ(db::store::crc32Update(0, check.data(), check.size()), 0xcbf43926u);
  EXPECT_EQ(referenceCrc32(check.data(), check.size()), 0xcbf43926u);
  const std::string entry = fromHex(kStartAtLoginEntryHex);
  ASSERT_EQ(entry.size(), 69u);
  // The crc covers bytes 4 onwards, everything after the stored crc field.
  EXPECT_EQ(referenceCrc32(entry.data() + 4, entry.size() - 4), 0x2007fed4u);
  // Fed in two pieces, the running crc must come out the same.
  uint32_t split = db::store::crc32Update(0, entry.data() + 4, 30);
  EXPECT_EQ(db::store::crc32Update(split, entry.data() + 34, entry.size() - 34), 0x2007fed4u);
}

TEST(StoreFormat, FreshFolderGetsOneZeroFilledDataFile) {
  StoreFolder folder;
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // modes below are 0644 for the file and 0777 for folders, minus the mask bits.
  mode_t mask = ::umask(0);
  ::umask(mask);
  {
    Store store;
    ASSERT_TRUE(store.open(folder.options()).isOk());
    store.close();
  }
  // Opening and closing an empty folder leaves exactly one name, 0.dat, and nothing else.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.dir())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"0.dat"});

  const std::string bytes = folder.read(0);
  EXPECT_EQ(bytes.size(), 8388608u);
  // The whole file is zero, so the first header the store reads back is the end marker.
  EXPECT_TRUE(allZero(bytes, 0, bytes.size()));

  struct stat info {};
  ASSERT_EQ(::stat(folder.file(0).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u & ~mask);
  // The loop checks .velto and velto and stops at home, which is checked on its own afterwards;
  // each folder the open created gets 0777 minus the umask.
  for (auto dir = folder.dir(); dir.filename() != "home"; dir = dir.parent_path()) {
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u & ~mask) << dir;
  }
  ASSERT_EQ(::stat(folder.dir().parent_path().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0777u & ~mask);
}

TEST(StoreFormat, ShorterActiveFileIsExtendedWithZeros) {
  StoreFolder folder;
  std::filesystem::create_directories(folder.dir());
  // This writes only 42 + 14 + 8 + 2 = 66 bytes, far short of a segment.
  const std::string entry = encodeEntry({.key = "Language", .value = "de", .txId = 7});
  folder.write(0, entry);
  Store store;
  // Opening reads the existing entry and pads the file with zeros to the full 8 MiB, leaving the
  // entry bytes unchanged.
  ASSERT_TRUE(store.open(folder.options()).isOk());
  EXPECT_EQ(valueOr(store, "settingsBucket", "Language"), "de");
  const std::string bytes = folder.read(0);
  ASSERT_EQ(bytes.size(), 8388608u);
  EXPECT_EQ(bytes.substr(0, entry.size()), entry);
  EXPECT_TRUE(allZero(bytes, entry.size(), bytes.size()));
}

TEST(StoreFormat, SettingEntryIsByteForByteTheIndependentEncoding) {
  StoreFolder folder;
  auto options = folder.options();
  // A fixed clock makes the timestamp and transaction id known in advance, so the bytes can be
  // compared with the precomputed entry.
  options.clockMillis = [] { return kFixedMillis; };
  Store store;
  ASSERT_TRUE(store.open(options).isOk());
  ASSERT_TRUE(put(store, "settingsBucket", "StartAtLogin", "1").isOk());
  store.close();

  const std::string bytes = folder.read(0);
  ASSERT_EQ(bytes.size(), 8388608u);
  EXPECT_EQ(bytes.substr(0, 69), fromHex(kStartAtLoginEntryHex));
  EXPECT_EQ(bytes.substr(42, 14), "settingsBucket");
  EXPECT_TRUE(allZero(bytes, 69, bytes.size()));

  // The independent encoder, fed the same fields, agrees too.
  const uint64_t txId = ((uint64_t{kFixedMillis} - 1288834974657u) << 22) | (1u << 12);
  EXPECT_EQ(bytes.substr(0, 69), encodeEntry({.key = "StartAtLogin",
                                              .value = "1",
                                              .timestamp = uint64_t{kFixedMillis} / 1000,
                                              .txId = txId}));
}

TEST(StoreFormat, TransactionEntriesShareIdAndOnlyTheLastIsMarked) {
  StoreFolder folder;
  auto options = folder.options();
  options.clockMillis = [] { return kFixedMillis; };
  Store store;
  ASSERT_TRUE(store.open(options).isOk());
  // All three puts in one update share one transaction id, and only the last carries status 1; the
  // two before it carry 0.
  ASSERT_TRUE(store
                  .update([](db::store::WriteTx& tx) {
                    EXPECT_TRUE(tx.put("settingsBucket", "ServerHost", "chat.example").isOk());
                    // The fourth argument gives this entry, in a second bucket, a ttl of 30.
                    EXPECT_TRUE(tx.put("other", "k", "v", 30).isOk());
                    return tx.put("settingsBucket", "Language", "fr");
                  })
                  .isOk());
  // This separate put falls in the same fixed millisecond, so its id differs only by a sequence of
  // 1.
  ASSERT_TRUE(put(store, "settingsBucket", "Language", "en").isOk());
  store.close();

  auto entries = readEntries(folder.read(0));
  ASSERT_EQ(entries.size(), 4u);
  const uint64_t millis = uint64_t{kFixedMillis} - 1288834974657u;
  struct Expected {
    std::string bucket, key, value;
    uint32_t ttl;
    uint16_t status;
    uint64_t sequence;
  } expected[] = {
      {"settingsBucket", "ServerHost", "chat.example", 0, 0, 0},
      {"other", "k", "v", 30, 0, 0},
      {"settingsBucket", "Language", "fr", 0, 1, 0},
      {"settingsBucket", "Language", "en", 0, 1, 1},  // same millisecond: next sequence
  };
  uint64_t offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const RefEntry& e = entries[i];
    EXPECT_TRUE(e.crcOk);
    // Entries sit back to back, each starting where the previous one ended, with no padding.
    EXPECT_EQ(e.offset, offset);
    EXPECT_EQ(e.bucket, expected[i].bucket);
    EXPECT_EQ(e.key, expected[i].key);
    EXPECT_EQ(e.value, expected[i].value);
    EXPECT_EQ(e.ttl, expected[i].ttl);
    EXPECT_EQ(e.status, expected[i].status);
    EXPECT_EQ(e.flag, 1);
    EXPECT_EQ(e.dataStructure, 2);
    EXPECT_EQ(e.timestamp, uint64_t{kFixedMillis} / 1000);
    EXPECT_EQ(e.txId >> 22, millis);
    // 0x3ff masks the ten bits from bit 12 up, which hold 1 for every entry.
    EXPECT_EQ((e.txId >> 12) & 0x3ff, 1u);
    EXPECT_EQ(e.txId & 0xfff, expected[i].sequence);
    offset += e.size();
  }
}

TEST(StoreFormat, DeleteWritesFlagZeroAndSurvivesReopen) {
  StoreFolder folder;
  {
    Store store;
    ASSERT_TRUE(store.open(folder.options()).isOk());
    ASSERT_TRUE(put(store, "b", "gone", "x").isOk());
    ASSERT_TRUE(put(store, "b", "kept", "y").isOk());
    // Removing appends a third entry rather than erasing the first.
    ASSERT_TRUE(store.update([](db::store::WriteTx& tx) { return tx.remove("b", "gone"); }).isOk());
  }
  auto entries = readEntries(folder.read(0));
  ASSERT_EQ(entries.size(), 3u);
  // Flag 0 marks a delete; the entry carries the key with an empty value.
  EXPECT_EQ(entries[2].flag, 0);
  EXPECT_EQ(entries[2].key, "gone");
  EXPECT_EQ(entries[2].valueSize, 0u);

  Store store;
  ASSERT_TRUE(store.open(folder.options()).isOk());
  // Replaying the delete on reopen hides "gone" and leaves "kept" untouched.
  EXPECT_EQ(valueOr(store, "b", "gone"), "<key not found: gone>");
  EXPECT_EQ(valueOr(store, "b", "kept"), "y");
}

// Entries of 42 + 1 + 3 + 100 = 146 bytes, so the fit is easy to reason about.
std::string value100(char c) { return std::string(100, c); }

TEST(StoreFormat, RotationStartsNextFileAtOffsetZeroAndKeepsTheOldTail) {
  // Each entry here is 146 bytes. With a 256-byte segment, 146 + 146 = 292 is too much, so each
  // entry gets its own file and 2.dat ends up active. With 292, the first two fill 0.dat exactly
  // and the third starts 1.dat.
  struct Case {
    const char* name;
    uint64_t segment;
    int entriesInFirstFile;
  } cases[] = {
      {"second entry does not fit", 256, 1},
      {"second entry fills the file exactly", 292, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder folder;
    {
      Store store;
      ASSERT_TRUE(store.open(folder.options(c.segment)).isOk());
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(put(store, "b", "k0" + std::to_string(i), value100(char('a' + i))).isOk());
      }
      EXPECT_EQ(store.activeFileNumber(), c.entriesInFirstFile == 1 ? 2u : 1u);
    }
    const std::string first = folder.read(0);
    // Sealed and active data files alike keep the full segment length.
    ASSERT_EQ(first.size(), c.segment);
    auto firstEntries = readEntries(first);
    ASSERT_EQ(firstEntries.size(), static_cast<std::size_t>(c.entriesInFirstFile));
    // Past its last entry the sealed file stays zero: the entry that did not fit was not partly
    // written there.
    EXPECT_TRUE(allZero(first, endOfData(firstEntries), first.size()));

    const std::string second = folder.read(1);
    ASSERT_EQ(second.size(), c.segment);
    auto secondEntries = readEntries(second);
    ASSERT_FALSE(secondEntries.empty());
    // The entry that did not fit starts at offset 0 of the new file.
    EXPECT_EQ(secondEntries[0].offset, 0u);
    EXPECT_EQ(secondEntries[0].key, "k0" + std::to_string(c.entriesInFirstFile));
    EXPECT_TRUE(allZero(second, endOfData(secondEntries), second.size()));

    // Reopening reads across all the files and recovers all three values.
    Store store;
    ASSERT_TRUE(store.open(folder.options(c.segment)).isOk());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(valueOr(store, "b", "k0" + std::to_string(i)), value100(char('a' + i)));
    }
  }
}

TEST(StoreFormat, TransactionSpanningARotationCommitsAsOne) {
  StoreFolder folder;
  {
    Store store;
    // With a 300-byte segment, two 146-byte entries use 292 bytes and leave 8, so the third entry
    // goes to 1.dat in the middle of the transaction.
    ASSERT_TRUE(store.open(folder.options(300)).isOk());
    ASSERT_TRUE(store
                    .update([](db::store::WriteTx& tx) {
                      EXPECT_TRUE(tx.put("b", "k00", value100('a')).isOk());
                      EXPECT_TRUE(tx.put("b", "k01", value100('b')).isOk());
                      return tx.put("b", "k02", value100('c'));
                    })
                    .isOk());
  }
  auto first = readEntries(folder.read(0));
  auto second = readEntries(folder.read(1));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].status, 0);
  EXPECT_EQ(first[1].status, 0);
  EXPECT_EQ(second[0].status, 1);
  // Both files carry the same transaction id, and status 1 appears only in 1.dat, so the commit
  // marker lies across the file boundary.
  EXPECT_EQ(first[0].txId, second[0].txId);

  Store store;
  ASSERT_TRUE(store.open(folder.options(300)).isOk());
  // The status-0 entries in 0.dat count once the status-1 entry with their id has been read from
  // 1.dat.
  EXPECT_EQ(valueOr(store, "b", "k00"), value100('a'));
  EXPECT_EQ(valueOr(store, "b", "k02"), value100('c'));
}

TEST(StoreFormat, EntryLargerThanTheSegmentIsRefusedAndNothingIsWritten) {
  StoreFolder folder;
  Store store;
  // A 256-byte segment allows entries up to 256 bytes. With 42 for the header and 4 for "b" plus
  // "big", the largest value is 210 bytes, and 211 is one too many.
  ASSERT_TRUE(store.open(folder.options(256)).isOk());
  ASSERT_TRUE(put(store, "b", "small", "1").isOk());
  const std::string before = folder.read(0);
  Status status = store.update([](db::store::WriteTx& tx) {
    EXPECT_TRUE(tx.put("b", "fits", "2").isOk());
    return tx.put("b", "big", std::string(256 - 42 - 4 + 1, 'x'));
  });
  // The whole transaction is refused before any byte is written: the "fits" put is absent too, and
  // no 1.dat appears.
  ASSERT_FALSE(status.isOk());
  EXPECT_EQ(status.error().text, "data size too big");
  EXPECT_EQ(folder.read(0), before);
  EXPECT_FALSE(std::filesystem::exists(folder.file(1)));
  EXPECT_EQ(valueOr(store, "b", "fits"), "<key not found: fits>");
  // An entry exactly the segment size is allowed and goes to a file of its own.
  ASSERT_TRUE(put(store, "b", "big", std::string(256 - 42 - 4, 'x')).isOk());
  EXPECT_EQ(store.activeFileNumber(), 1u);
  EXPECT_EQ(store.activeOffset(), 256u);
}

TEST(StoreTxIds, UniqueAndIncreasingWhateverTheClockDoes) {
  db::store::TxIdGenerator ids;
  const int64_t base = kFixedMillis;
  uint64_t last = 0;
  // 5000 ids in one millisecond overflow the 12-bit sequence, then the clock steps back.
  for (int i = 0; i < 6000; ++i) {
    // After 5000 ids the clock steps 1000 ms back, yet each id must still be larger than the last.
    int64_t now = i < 5000 ? base : base - 1000;
    uint64_t id = ids.next(now);
    ASSERT_GT(id, last) << i;
    ASSERT_EQ((id >> 12) & 0x3ff, 1u);
    last = id;
  }
  // A fresh generator's first id at base has sequence 0.
  const uint64_t first = db::store::makeTxId(uint64_t(base) - 1288834974657u, 1, 0);
  EXPECT_EQ(db::store::TxIdGenerator().next(base), first);
  // The 12-bit sequence holds 4096 ids per millisecond. 6000 ids therefore run 4096 in base and
  // carry 1904 into base + 1, one millisecond beyond.
  EXPECT_EQ(last >> 22, (first >> 22) + 1);  // 6000 ids: one carry into the next millisecond

  // Ids read back from files keep the generator ahead of them even with a clock behind.
  db::store::TxIdGenerator seeded;
  // observe takes an id as if read from disk, 50 ms ahead of the clock, with sequence 7.
  seeded.observe(db::store::makeTxId(uint64_t(base) - 1288834974657u + 50, 1, 7));
  uint64_t next = seeded.next(base);
  EXPECT_EQ(next >> 22, uint64_t(base) - 1288834974657u + 50);
  // The next id continues from the observed one: same millisecond, sequence 8.
  EXPECT_EQ(next & 0xfff, 8u);
}

}  // namespace
}  // namespace velto::dbtest
