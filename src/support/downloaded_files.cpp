/*
 * A mutex-guarded list of paths: add appends, paths returns a copy, and removeAll deletes each
 * file with std::remove.
 */
#include "support/downloaded_files.h"

#include <cstdio>

namespace velto {

void DownloadedFiles::add(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.push_back(std::move(path));
}

std::vector<std::string> DownloadedFiles::paths() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers iterate without holding the lock.
  return paths_;
}

void DownloadedFiles::removeAll(const std::function<void(const std::string&)>& cannotRemove) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths_) {
    if (std::remove(path.c_str()) != 0) cannotRemove(path);
  }
}

}  // namespace velto
