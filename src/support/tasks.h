#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace velto {

// Runs each job on a thread of its own, so a slow job (a download, a bcrypt hash) never
// holds up another. Jobs must not let exceptions escape; one that does is logged and
// dropped, never propagated. `waitIdle` lets shutdown wait for jobs still in flight.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  void spawn(std::function<void()> job);

  // Waits until no job runs, or until `timeout` passed. True when idle.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace velto
