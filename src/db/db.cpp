/*
 * Keeps the process's one settings store as a shared pointer behind a mutex. InitializeDb closes
 * whatever is kept, opens a store in the folder and swaps the result in, or null on failure. The
 * read and write calls copy the pointer under the lock and run one transaction on their copy.
 * CloseDb takes the pointer out under the lock and closes the store outside it.
 */
#include "db/db.h"

#include <mutex>
#include <utility>

#include "support/log.h"
#include "support/paths.h"

namespace velto::db {
namespace {

// The process-wide handle. Calls copy the pointer under the lock and then work on their
// copy, so a slow write never holds up the others here; the store orders them itself.
struct Handle {
  std::mutex mutex;
  std::shared_ptr<store::Store> store;
};

Handle& handle() {
  static Handle instance;
  return instance;
}

std::shared_ptr<store::Store> current() {
  Handle& h = handle();
  std::scoped_lock lock(h.mutex);
  return h.store;
}

const Error& notOpen() {
  static const Error error{"settings store is not open"};
  return error;
}

}  // namespace

std::shared_ptr<store::Store> InitializeDb() { return InitializeDb(paths::dataDir() + "/.velto"); }

std::shared_ptr<store::Store> InitializeDb(const std::string& directory) {
  log::out("InitializeDb " + directory);
  CloseDb();

  auto opened = std::make_shared<store::Store>();
  store::Options options;
  options.directory = directory;
  options.segmentSize = store::kDefaultSegmentSize;
  if (Status status = opened->open(std::move(options)); !status) {
    log::out("InitializeDb panic error " + status.error().text);
    // A store that failed to open is dropped, so null is kept and every later call fails with the
    // not-open error.
    opened.reset();
  }

  Handle& h = handle();
  std::shared_ptr<store::Store> previous;
  {
    std::scoped_lock lock(h.mutex);
    previous = std::exchange(h.store, opened);
  }
  // Only when two initialisations raced; the later one is kept.
  if (previous) previous->close();
  return opened;
}

Status DbWriteSetting(const std::string& key, const std::string& value) {
  std::shared_ptr<store::Store> store = current();
  // A null copy covers a store never opened, one closed and one that failed to open alike.
  if (!store) return notOpen();
  // A ttl of 0 never expires; any failure comes from update itself, since put always succeeds.
  return store->update([&](store::WriteTx& tx) { return tx.put(kSettingsBucket, key, value, 0); });
}

Result<std::string> DbReadSetting(const std::string& key) {
  std::shared_ptr<store::Store> store = current();
  if (!store) return notOpen();
  std::string value;
  Status status = store->view([&](const store::ReadTx& tx) -> Status {
    Result<std::string> found = tx.get(kSettingsBucket, key);
    if (!found) return found.error();
    value = std::move(found).value();
    return {};
  });
  if (!status) return status.error();
  return value;
}

Result<bool> DbReadSettingBoolValue(const std::string& key) {
  Result<std::string> text = DbReadSetting(key);
  if (!text) return text.error();
  // Any other text, such as "true" or "0", reads as false.
  return text.value() == "1";
}

void CloseDb() {
  std::shared_ptr<store::Store> closing;
  {
    Handle& h = handle();
    std::scoped_lock lock(h.mutex);
    closing = std::move(h.store);
    h.store.reset();
  }
  if (closing) closing->close();
}

}  // namespace velto::db
