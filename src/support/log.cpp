/*
 * Three writers share one process-wide mutex so output from different threads never interleaves,
 * and each flushes at once.
 */
#include "support/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace velto::log {
namespace {

std::mutex& streamMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void line(std::string_view text) {
  // The timestamp is formatted before the lock is taken, so the lock covers only the write.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  // The prefix is 20 characters, well inside the 32-byte buffer.
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::lock_guard lock(streamMutex());
  // "%.*s" prints exactly size characters, since a string_view need not end in NUL.
  std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void out(std::string_view text) {
  std::lock_guard lock(streamMutex());
  std::fprintf(stdout, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

void outRaw(std::string_view text) {
  std::lock_guard lock(streamMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velto::log
