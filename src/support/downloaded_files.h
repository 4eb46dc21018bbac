#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velto {

// Paths of attachment files this run wrote locally (downloaded or decrypted), kept so they
// can be removed when the program closes. In memory only; it only grows while running.
class DownloadedFiles {
 public:
  void add(std::string path);
  std::vector<std::string> paths() const;

  // Removes every queued path in the order it was added. A path that cannot be removed is
  // reported through `cannotRemove` and the walk goes on. The lock is held throughout so no
  // addition slips in between.
  void removeAll(const std::function<void(const std::string&)>& cannotRemove);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace velto
