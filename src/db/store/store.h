#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/store/format.h"
#include "support/result.h"

// An embedded key-value store with named buckets: an append-only log of entries in numbered
// data files, read back whole into memory at open. Writable transactions run one at a time
// and reach the disk (synced) before their values become visible; read-only transactions run
// beside each other and beside a writer.
namespace velto::db::store {

struct Options {
  std::string directory;
  // Size of every data file. Fixed in the program; smaller values exist for tests.
  uint64_t segmentSize = kDefaultSegmentSize;
  // Milliseconds since the Unix epoch; the system clock when empty. Tests pin it.
  std::function<int64_t()> clockMillis;
};

namespace detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

struct Item {
  std::string value;
  uint64_t timestamp = 0;
  uint32_t ttl = 0;
};

using Bucket = std::unordered_map<std::string, Item, StringHash, std::equal_to<>>;
using Index = std::unordered_map<std::string, Bucket, StringHash, std::equal_to<>>;

struct PendingOp {
  uint16_t flag = kFlagSet;
  std::string bucket;
  std::string key;
  std::string value;
  uint32_t ttl = 0;
  uint64_t timestamp = 0;
};

}  // namespace detail

class Store;

// Reads within a read-only transaction. Valid only inside the function given to Store::view.
class ReadTx {
 public:
  // The value of the latest committed put of `key` in `bucket`; fails when the bucket does
  // not exist, or the key is absent, deleted or expired.
  Result<std::string> get(std::string_view bucket, std::string_view key) const;

 private:
  friend class Store;
  explicit ReadTx(const Store& store) : store_(store) {}
  const Store& store_;
};

// A writable transaction. Its puts and deletes reach the files and become visible together
// when the function given to Store::update returns success and the commit succeeds;
// otherwise none of them remains.
class WriteTx {
 public:
  // Sees this transaction's own puts and deletes before the committed state.
  Result<std::string> get(std::string_view bucket, std::string_view key) const;

  // `ttl`: seconds the value lives; 0 never expires. A later put of the key replaces it.
  Status put(std::string_view bucket, std::string_view key, std::string_view value,
             uint32_t ttl = 0);

  // Fails when the key is not there to delete.
  Status remove(std::string_view bucket, std::string_view key);

 private:
  friend class Store;
  explicit WriteTx(Store& store) : store_(store) {}
  Store& store_;
  std::vector<detail::PendingOp> ops_;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the folder when missing (with every missing parent), reads every data file and
  // loads the committed pairs. The remains of a write interrupted by a crash at the end of
  // the active file are dropped (and logged); any other damage fails with "crc error".
  Status open(Options options);

  // Releases the files; writes nothing. A no-op on a store that is not open.
  void close();

  bool isOpen() const;

  // Transactions do not nest: `fn` must not start another one on the same store.

  // Runs `fn` in a read-only transaction; its status is returned.
  Status view(const std::function<Status(const ReadTx&)>& fn) const;

  // Runs `fn` in a writable transaction and commits it when `fn` succeeds.
  Status update(const std::function<Status(WriteTx&)>& fn);

  // Where the next entry goes, for tests and diagnostics.
  uint64_t activeFileNumber() const;
  uint64_t activeOffset() const;

 private:
  friend class ReadTx;
  friend class WriteTx;

  int64_t nowMillis() const;
  Status commit(const std::vector<detail::PendingOp>& ops, uint64_t txId);
  Status writeAtEnd(std::string& bytes, uint64_t at);
  Status rotate();
  Result<std::string> lookup(std::string_view bucket, std::string_view key, uint64_t now) const;
  void apply(const std::vector<detail::PendingOp>& ops);

  // Shared access to the index for readers, exclusive for publishing a commit. The shared
  // mutex alone lets a steady stream of readers starve the writer (glibc prefers readers),
  // so both sides pass through `turnstile_` to acquire it: a writer waiting at the
  // turnstile holds back new readers until the current ones are done.
  class IndexReadLock {
   public:
    explicit IndexReadLock(const Store& store);
    ~IndexReadLock();
    IndexReadLock(const IndexReadLock&) = delete;
    IndexReadLock& operator=(const IndexReadLock&) = delete;

   private:
    const Store& store_;
  };
  class IndexWriteLock {
   public:
    explicit IndexWriteLock(const Store& store);
    ~IndexWriteLock();
    IndexWriteLock(const IndexWriteLock&) = delete;
    IndexWriteLock& operator=(const IndexWriteLock&) = delete;

   private:
    const Store& store_;
  };

  // Held by a writable transaction from begin to end; guards the file state below.
  mutable std::mutex writer_;
  // Guards `index_` and `open_`; taken through IndexReadLock and IndexWriteLock only.
  mutable std::shared_mutex indexLock_;
  mutable std::mutex turnstile_;

  Options options_;
  bool open_ = false;
  detail::Index index_;

  int activeFd_ = -1;
  uint64_t activeNumber_ = 0;
  uint64_t activeOffset_ = 0;
  // When above activeOffset_, the bytes [activeOffset_, tornEnd_) of the active file are
  // the remains of an interrupted write; the next write covers them with its entries and
  // zeros.
  uint64_t tornEnd_ = 0;
  TxIdGenerator txIds_;
};

}  // namespace velto::db::store
