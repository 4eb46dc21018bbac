#pragma once

#include <memory>
#include <string>

#include "db/store/store.h"
#include "support/result.h"

// The settings store: every setting is one pair in one bucket of the embedded store in the
// data folder's ".velto". One store per process, opened at start and used by every call.
namespace velto::db {

inline constexpr const char* kSettingsBucket = "settingsBucket";

// Opens the store in the data folder's ".velto" and keeps it as the process's store.
// Returns it, or null when opening failed; then every read and write fails until the next
// successful call.
std::shared_ptr<store::Store> InitializeDb();

// The same with the folder given; a store kept from an earlier call is closed first.
std::shared_ptr<store::Store> InitializeDb(const std::string& directory);

// Puts (settingsBucket, key, value) with no time-to-live in one writable transaction.
Status DbWriteSetting(const std::string& key, const std::string& value);

// The stored text of `key`; fails when the store is not open, or the bucket or key is absent.
Result<std::string> DbReadSetting(const std::string& key);

// True exactly when the stored text is "1"; fails as DbReadSetting does.
Result<bool> DbReadSettingBoolValue(const std::string& key);

// Closes the process's store and forgets it. Nothing happens when none is open.
void CloseDb();

}  // namespace velto::db
