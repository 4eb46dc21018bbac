/*
 * Keeps key/value buckets in numbered append-only data files in one folder, with an in-memory
 * index answering reads. open scans the files in number order, collecting each good entry and the
 * ids of transactions whose last entry is present, fails on damage, grows the highest-numbered
 * file to the segment size and builds the index from committed entries. update lets a WriteTx
 * buffer puts and removes; commit writes them to the active file, moving to a new file when one
 * fills, and apply copies them into the index. writer_ orders open, close and update; indexLock_,
 * entered through turnstile_, guards the index.
 */
#include "db/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "db/store/scan.h"
#include "support/log.h"

namespace velto::db::store {
namespace {

constexpr std::string_view kDataSuffix = ".dat";
constexpr std::string_view kCrcError = "crc error";

// strerror reads errno as it is at the call, so callers restore a saved errno before calling this.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string dataFileName(uint64_t number) {
  return std::to_string(number) + std::string(kDataSuffix);
}

// mkdir -p, each missing folder with mode 0777 (the process's umask applies).
Status makeDirectories(const std::string& directory) {
  std::string path;
  std::size_t position = 0;
  // Each prefix ending at a slash is tried, then the whole path: "/x/y" tries "" (skipped), "/x",
  // then "/x/y".
  while (position <= directory.size()) {
    std::size_t slash = directory.find('/', position);
    if (slash == std::string::npos) slash = directory.size();
    path = directory.substr(0, slash);
    position = slash + 1;
    if (path.empty()) continue;  // the root, or a doubled slash
    if (::mkdir(path.c_str(), 0777) == 0) continue;
    const int mkdirError = errno;
    // An existing folder is fine whatever mkdir said about it (EEXIST, or EACCES/EROFS for
    // a parent we may not write to).
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return Error{"cannot create folder " + path + ": not a folder"};
    }
    errno = mkdirError;
    return Error{systemError("cannot create folder " + path)};
  }
  return {};
}

Status syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{systemError("cannot open folder " + directory)};
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return Error{systemError("cannot sync folder " + directory)};
  }
  return {};
}

// The number of a data file named in canonical form ("0.dat", "17.dat"). Other names that
// end in ".dat" are not ours to interpret.
std::optional<uint64_t> dataFileNumber(std::string_view name) {
  if (name.size() <= kDataSuffix.size() || !name.ends_with(kDataSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kDataSuffix.size());
  // A leading zero is refused so each number has one name: "07.dat" is ignored, "0.dat" is file 0.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

struct Listing {
  std::vector<uint64_t> numbers;
  bool hasBpt = false;
};

Result<Listing> listDirectory(const std::string& directory) {
  Listing listing;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return Error{"cannot list folder " + directory + ": " + ec.message()};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "bpt" is only noted here; open refuses a folder that holds it beside data files.
    if (name == "bpt") {
      listing.hasBpt = true;
    } else if (auto number = dataFileNumber(name)) {
      listing.numbers.push_back(*number);
    } else if (name.ends_with(kDataSuffix)) {
      log::line("[store] ignoring " + name + ": not a data file name");
    }
  }
  if (ec) return Error{"cannot list folder " + directory + ": " + ec.message()};
  // Numeric order puts 10 after 9, so the last number is the active file.
  std::sort(listing.numbers.begin(), listing.numbers.end());
  return listing;
}

// A data file opened for writing (created with mode 0644 when absent), and its length.
struct ActiveFile {
  int fd = -1;
  uint64_t size = 0;
};

Result<ActiveFile> openActive(const std::string& path) {
  // An existing file opens with its current length, which after an earlier open already includes
  // the zero-filled space up to the segment size.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error{systemError("cannot open " + path)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Error error{systemError("cannot open " + path)};
    ::close(fd);
    return error;
  }
  return ActiveFile{fd, static_cast<uint64_t>(info.st_size)};
}

Status extendTo(int fd, uint64_t currentSize, uint64_t segmentSize, const std::string& path) {
  // A file never shrinks: one already at or past the segment size is left as it is.
  if (currentSize >= segmentSize) return {};
  // The added space reads as zeros, which the scanner treats as the end marker.
  if (::ftruncate(fd, static_cast<off_t>(segmentSize)) != 0) {
    return Error{systemError("cannot extend " + path)};
  }
  return {};
}

Status writeAll(int fd, const char* data, std::size_t size, uint64_t offset,
                const std::string& path) {
  while (size > 0) {
    ssize_t wrote = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return Error{systemError("cannot write " + path)};
    }
    data += wrote;
    offset += static_cast<uint64_t>(wrote);
    size -= static_cast<std::size_t>(wrote);
  }
  return {};
}

// Written without timestamp + ttl: a timestamp read from a file can be anything.
bool expired(const detail::Item& item, uint64_t nowSeconds) {
  // With timestamp 100 and ttl 10 the item expires once now reaches 110; a timestamp later than
  // now never expires, and no sum can overflow.
  return item.ttl != 0 && nowSeconds >= item.timestamp && nowSeconds - item.timestamp >= item.ttl;
}

uint64_t toSeconds(int64_t millis) { return millis > 0 ? static_cast<uint64_t>(millis) / 1000 : 0; }

bool applies(const Header& header, const std::unordered_set<uint64_t>& committed) {
  // Only key/value entries of committed transactions count, and only with a set or delete flag.
  return header.dataStructure == kDataStructureKeyValue &&
         (header.flag == kFlagSet || header.flag == kFlagDelete) && committed.contains(header.txId);
}

// Applies the entries in file order, skipping those of unfinished transactions and of other
// data types. Each bucket's table is sized from its number of entries before filling it: on a
// large store, growing the tables step by step costs more than reading the files.
detail::Index buildIndex(std::vector<ScannedEntry>& entries,
                         const std::unordered_set<uint64_t>& committed) {
  // Keys are views into the entries' bucket texts, which this pass leaves untouched.
  std::unordered_map<std::string_view, std::size_t> counts;
  {
    std::string_view lastName;
    std::size_t* lastCount = nullptr;
    for (const ScannedEntry& entry : entries) {
      if (!applies(entry.header, committed)) continue;
      // Runs of one bucket reuse the last counter; the pointer survives later inserts, since an
      // unordered_map never moves its elements.
      if (!lastCount || entry.bucket != lastName) {
        lastName = entry.bucket;
        lastCount = &counts[lastName];
      }
      ++*lastCount;
    }
  }
  detail::Index index;
  index.reserve(counts.size());
  for (const auto& [name, count] : counts) index[std::string(name)].reserve(count);

  std::string_view lastName;
  detail::Bucket* bucket = nullptr;
  for (ScannedEntry& entry : entries) {
    const Header& header = entry.header;
    if (!applies(header, committed)) continue;
    if (!bucket || entry.bucket != lastName) {
      // The first pass counted every bucket that applies, so this find cannot miss; lastName views
      // the index's own key, which stays put.
      auto found = index.find(entry.bucket);
      lastName = found->first;
      bucket = &found->second;
    }
    // Entries replay in file order, so the last set or delete of a key wins.
    if (header.flag == kFlagSet) {
      detail::Item& item = (*bucket)[std::move(entry.key)];
      item.value = std::move(entry.value);
      item.timestamp = header.timestamp;
      item.ttl = header.ttl;
    } else {
      bucket->erase(entry.key);
    }
  }
  // Keys saved many times leave tables far larger than their content.
  for (auto& [name, table] : index) {
    // rehash(0) shrinks to the fewest buckets the current size allows: a table with 100 keys and
    // 1000 buckets is rebuilt smaller.
    if (table.size() * 2 < table.bucket_count()) table.rehash(0);
  }
  return index;
}

}  // namespace

// ---- index locks --------------------------------------------------------------------------

Store::IndexReadLock::IndexReadLock(const Store& store) : store_(store) {
  // turnstile_ is held while waiting for indexLock_, so once a writer waits in lock() new readers
  // queue behind it instead of keeping the shared lock taken.
  std::scoped_lock turn(store_.turnstile_);
  store_.indexLock_.lock_shared();
}

Store::IndexReadLock::~IndexReadLock() { store_.indexLock_.unlock_shared(); }

Store::IndexWriteLock::IndexWriteLock(const Store& store) : store_(store) {
  std::scoped_lock turn(store_.turnstile_);
  store_.indexLock_.lock();
}

Store::IndexWriteLock::~IndexWriteLock() { store_.indexLock_.unlock(); }

// ---- transactions -------------------------------------------------------------------------

Result<std::string> ReadTx::get(std::string_view bucket, std::string_view key) const {
  // Runs under the read lock that view holds while its function runs.
  return store_.lookup(bucket, key, toSeconds(store_.nowMillis()));
}

Result<std::string> WriteTx::get(std::string_view bucket, std::string_view key) const {
  bool bucketPending = false;
  // Pending ops are searched newest first, so the latest put or remove of the key in this
  // transaction decides.
  for (auto op = ops_.rbegin(); op != ops_.rend(); ++op) {
    if (op->bucket != bucket) continue;
    bucketPending = true;
    if (op->key != key) continue;
    if (op->flag == kFlagSet) return op->value;
    return Error{"key not found: " + std::string(key)};
  }
  Result<std::string> committed = [&] {
    Store::IndexReadLock lock(store_);
    return store_.lookup(bucket, key, toSeconds(store_.nowMillis()));
  }();
  // A bucket with pending ops will exist after commit, so a failed committed lookup there reads as
  // a missing key: put(b, k1) then get(b, k2) on a new bucket b gives "key not found" rather than
  // "bucket not found".
  if (!committed && bucketPending) return Error{"key not found: " + std::string(key)};
  return committed;
}

Status WriteTx::put(std::string_view bucket, std::string_view key, std::string_view value,
                    uint32_t ttl) {
  // The timestamp is the clock in seconds at the time of the put, and the ttl counts from it.
  ops_.push_back({kFlagSet, std::string(bucket), std::string(key), std::string(value), ttl,
                  toSeconds(store_.nowMillis())});
  return {};
}

Status WriteTx::remove(std::string_view bucket, std::string_view key) {
  // Removing a key that is absent or expired fails with get's error and queues nothing.
  Result<std::string> present = get(bucket, key);
  if (!present) return present.error();
  ops_.push_back({kFlagDelete, std::string(bucket), std::string(key), std::string(), 0,
                  toSeconds(store_.nowMillis())});
  return {};
}

// ---- store --------------------------------------------------------------------------------

Store::~Store() { close(); }

int64_t Store::nowMillis() const {
  // An injected clock, when set, replaces the system clock for timestamps and transaction ids.
  if (options_.clockMillis) return options_.clockMillis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Store::isOpen() const {
  IndexReadLock lock(*this);
  return open_;
}

uint64_t Store::activeFileNumber() const {
  std::scoped_lock lock(writer_);
  return activeNumber_;
}

uint64_t Store::activeOffset() const {
  std::scoped_lock lock(writer_);
  return activeOffset_;
}

Status Store::open(Options options) {
  // writer_ is held throughout, so no update or close runs during the scan; the index lock is
  // taken only to check and then to publish.
  std::scoped_lock writer(writer_);
  {
    IndexReadLock lock(*this);
    if (open_) return Error{"store is already open"};
  }
  if (options.directory.empty()) return Error{"store folder not given"};
  if (options.segmentSize <= kHeaderSize) return Error{"segment size too small"};
  const std::string& directory = options.directory;

  if (Status made = makeDirectories(directory); !made) return made;
  Result<Listing> listing = listDirectory(directory);
  if (!listing) return listing.error();
  std::vector<uint64_t>& numbers = listing.value().numbers;
  // Another kind of index keeps its tree there; these files are not readable without it.
  if (!numbers.empty() && listing.value().hasBpt) {
    return Error{"cannot open store: " + directory + " holds a bpt entry beside its data files"};
  }
  bool created = false;
  // An empty folder starts with file 0 as its active file, created below.
  if (numbers.empty()) {
    numbers.push_back(0);
    created = true;
  }

  // Every entry in file order, and the transactions whose last entry reached the disk.
  std::vector<ScannedEntry> entries;
  std::unordered_set<uint64_t> committed;
  TxIdGenerator txIds;
  auto collect = [&](ScannedEntry&& entry) {
    // A transaction counts as committed once its last entry, the one marked committed, is read,
    // whichever file holds it.
    if (entry.header.status == kStatusCommitted) committed.insert(entry.header.txId);
    // Every id is observed, committed or not, so new ids are greater than any in the files.
    txIds.observe(entry.header.txId);
    entries.push_back(std::move(entry));
  };

  ActiveFile active;
  ScanResult activeScan;
  const uint64_t activeNumber = numbers.back();
  for (uint64_t number : numbers) {
    const std::string name = dataFileName(number);
    const std::string path = directory + "/" + name;
    const bool isActive = number == activeNumber;
    int fd = -1;
    uint64_t size = 0;
    if (isActive) {
      Result<ActiveFile> opened = openActive(path);
      if (!opened) return opened.error();
      active = opened.value();
      fd = active.fd;
      size = active.size;
    } else {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (fd < 0 || ::fstat(fd, &info) != 0) {
        Error error{systemError("cannot open " + path)};
        if (fd >= 0) ::close(fd);
        return error;
      }
      size = static_cast<uint64_t>(info.st_size);
    }

    FileSource source(fd, size, name);
    Result<ScanResult> scanned =
        scanSegment(source, isActive ? SegmentRole::kActive : SegmentRole::kSealed, collect);
    if (!isActive) ::close(fd);
    // A crc mismatch and an entry running past the end alike fail the open with the crc error
    // text, after the active file is closed.
    if (!scanned || scanned.value().outcome == ScanResult::Outcome::kDamaged) {
      if (isActive) ::close(active.fd);
      if (!scanned) return scanned.error();
      log::line("[store] damaged entry at " + name + " offset " +
                std::to_string(scanned.value().end));
      return Error{std::string(kCrcError)};
    }
    if (isActive) activeScan = scanned.value();
  }

  const std::string activePath = directory + "/" + dataFileName(activeNumber);
  // The active file was scanned at its old length; growing it now adds only zeros after the data.
  if (Status extended = extendTo(active.fd, active.size, options.segmentSize, activePath);
      !extended) {
    ::close(active.fd);
    return extended;
  }
  if (created) {
    // The new file must not vanish with its folder entry in a crash.
    if (Status synced = syncDirectory(directory); !synced) {
      ::close(active.fd);
      return synced;
    }
  }

  // Built before taking the index lock, so the write lock is held only for the swap.
  detail::Index index = buildIndex(entries, committed);

  if (activeScan.outcome == ScanResult::Outcome::kTorn) {
    log::line("[store] dropped a torn write at " + dataFileName(activeNumber) + " offset " +
              std::to_string(activeScan.end));
  }

  IndexWriteLock lock(*this);
  options_ = std::move(options);
  index_ = std::move(index);
  activeFd_ = active.fd;
  activeNumber_ = activeNumber;
  activeOffset_ = activeScan.end;
  // A torn tail is remembered so the first write zeros those bytes along with its own.
  tornEnd_ = activeScan.outcome == ScanResult::Outcome::kTorn ? activeScan.tornEnd : 0;
  txIds_ = txIds;
  open_ = true;
  return {};
}

void Store::close() {
  std::scoped_lock writer(writer_);
  IndexWriteLock lock(*this);
  if (!open_) return;
  ::close(activeFd_);
  activeFd_ = -1;
  index_.clear();
  open_ = false;
}

Status Store::view(const std::function<Status(const ReadTx&)>& fn) const {
  // fn runs with the read lock held, so calling update from inside it would block in apply on the
  // write lock.
  IndexReadLock lock(*this);
  if (!open_) return Error{"store is closed"};
  ReadTx tx(*this);
  return fn(tx);
}

Status Store::update(const std::function<Status(WriteTx&)>& fn) {
  std::scoped_lock writer(writer_);
  // open_ changes only with writer_ held as well, so reading it here is safe.
  if (!open_) return Error{"store is closed"};
  // The id is drawn before fn runs, so a failing or empty transaction still consumes one.
  const uint64_t txId = txIds_.next(nowMillis());
  WriteTx tx(*this);
  if (Status status = fn(tx); !status) return status;
  if (tx.ops_.empty()) return {};
  // The index changes only after the entries are written and synced; a failed commit leaves it as
  // it was.
  if (Status committedStatus = commit(tx.ops_, txId); !committedStatus) return committedStatus;
  apply(tx.ops_);
  return {};
}

Result<std::string> Store::lookup(std::string_view bucket, std::string_view key,
                                  uint64_t now) const {
  auto found = index_.find(bucket);
  if (found == index_.end()) return Error{"bucket not found: " + std::string(bucket)};
  auto item = found->second.find(key);
  if (item == found->second.end() || expired(item->second, now)) {
    return Error{"key not found: " + std::string(key)};
  }
  return item->second.value;
}

void Store::apply(const std::vector<detail::PendingOp>& ops) {
  IndexWriteLock lock(*this);
  for (const detail::PendingOp& op : ops) {
    auto bucket = index_.find(op.bucket);
    if (bucket == index_.end()) bucket = index_.emplace(op.bucket, detail::Bucket{}).first;
    if (op.flag == kFlagSet) {
      auto item = bucket->second.find(op.key);
      if (item == bucket->second.end()) item = bucket->second.emplace(op.key, detail::Item{}).first;
      item->second = {op.value, op.timestamp, op.ttl};
    } else {
      auto item = bucket->second.find(op.key);
      if (item != bucket->second.end()) bucket->second.erase(item);
    }
  }
}

Status Store::commit(const std::vector<detail::PendingOp>& ops, uint64_t txId) {
  const uint64_t segmentSize = options_.segmentSize;
  uint64_t total = 0;
  for (const detail::PendingOp& op : ops) {
    // Each length must fit the header's 32-bit fields and each entry must fit in one segment; all
    // ops are checked before any byte is written.
    if (op.bucket.size() > kMaxFieldLength || op.key.size() > kMaxFieldLength ||
        op.value.size() > kMaxFieldLength) {
      return Error{"data size too big"};
    }
    uint64_t size = kHeaderSize + op.bucket.size() + op.key.size() + op.value.size();
    if (size > segmentSize) return Error{"data size too big"};
    total += size;
  }

  std::string gathered;
  // No more than one segment is gathered before a flush, hence the cap.
  gathered.reserve(static_cast<std::size_t>(std::min(total, segmentSize)));
  uint64_t at = activeOffset_;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const detail::PendingOp& op = ops[i];
    const uint64_t size = kHeaderSize + op.bucket.size() + op.key.size() + op.value.size();
    // An entry that would cross the segment end flushes what is gathered, then moves to a new
    // file: with segments of 100, at 60, 20 bytes gathered and a 30-byte entry next, 110 > 100, so
    // the 20 bytes go at 60 and the entry starts the new file at 0.
    if (at + gathered.size() + size > segmentSize) {
      if (Status wrote = writeAtEnd(gathered, at); !wrote) return wrote;
      // Until the rotation succeeds these entries lie beyond the end of the data, and a
      // retry must cover them.
      tornEnd_ = std::max(tornEnd_, at + gathered.size());
      // What went into the old file must be on disk before the transaction can be marked
      // committed in the next one.
      if (::fdatasync(activeFd_) != 0) {
        return Error{systemError("cannot sync " + dataFileName(activeNumber_))};
      }
      if (Status rotated = rotate(); !rotated) return rotated;
      at = 0;
      gathered.clear();
    }
    Header header;
    header.timestamp = op.timestamp;
    header.flag = op.flag;
    header.ttl = op.ttl;
    // Only the transaction's last entry is marked committed; entries left in earlier files by a
    // rotation apply only once open finds that mark.
    header.status = i + 1 == ops.size() ? kStatusCommitted : kStatusUncommitted;
    header.dataStructure = kDataStructureKeyValue;
    header.txId = txId;
    appendEntry(gathered, header, op.bucket, op.key, op.value);
  }

  // end excludes the zero padding that writeAtEnd may add.
  const uint64_t end = at + gathered.size();
  if (Status wrote = writeAtEnd(gathered, at); !wrote) return wrote;
  if (::fdatasync(activeFd_) != 0) {
    // Whether the bytes reached the disk is unknown; the next commit writes over them.
    tornEnd_ = std::max(tornEnd_, end);
    return Error{systemError("cannot sync " + dataFileName(activeNumber_))};
  }
  // The offset moves only after the sync, so a failed commit is written over by the next one at
  // the same place.
  activeOffset_ = end;
  return {};
}

// Writes `bytes` at `at`, the end of the data in the active file, as one write. Remains of
// an interrupted write beyond them are overwritten with zeros in the same write, so the file
// again holds nothing but zeros after its last entry.
Status Store::writeAtEnd(std::string& bytes, uint64_t at) {
  const uint64_t end = at + bytes.size();
  // With at 100, 50 bytes and tornEnd_ 200, end is 150 and 50 zeros are added, so 100 bytes are
  // written.
  if (tornEnd_ > end) bytes.append(static_cast<std::size_t>(tornEnd_ - end), '\0');
  if (bytes.empty()) return {};
  Status wrote = writeAll(activeFd_, bytes.data(), bytes.size(), at, dataFileName(activeNumber_));
  if (!wrote) {
    // A failed write may have reached any byte it covered, so those count as torn; bytes goes back
    // to its own length for the caller.
    tornEnd_ = std::max(tornEnd_, at + bytes.size());
    bytes.resize(static_cast<std::size_t>(end - at));
    return wrote;
  }
  bytes.resize(static_cast<std::size_t>(end - at));
  tornEnd_ = 0;
  return {};
}

Status Store::rotate() {
  // The new file is grown, synced and entered in the folder before anything switches, so a failure
  // leaves the old file active.
  const uint64_t number = activeNumber_ + 1;
  const std::string path = options_.directory + "/" + dataFileName(number);
  Result<ActiveFile> opened = openActive(path);
  if (!opened) return opened.error();
  int fd = opened.value().fd;
  Status ready = extendTo(fd, opened.value().size, options_.segmentSize, path);
  if (ready && ::fsync(fd) != 0) ready = Error{systemError("cannot sync " + path)};
  if (ready) ready = syncDirectory(options_.directory);
  if (!ready) {
    ::close(fd);
    return ready;
  }
  ::close(activeFd_);
  activeFd_ = fd;
  activeNumber_ = number;
  activeOffset_ = 0;
  // tornEnd_ measured the old file; offsets in the new file start over.
  tornEnd_ = 0;
  return {};
}

}  // namespace velto::db::store
