#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace velto {

// Runs each job on a thread of its own, so a slow job (a download, a bcrypt hash) never
// holds up another: a job starts at once on an idle worker or on a new one. Idle workers
// are kept for a while because creating a thread per call costs more than most calls.
// Jobs must not let exceptions escape; one that does is logged and dropped.
class Tasks {
 public:
  explicit Tasks(std::chrono::milliseconds keepIdle = std::chrono::seconds(30))
      : keepIdle_(keepIdle) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

  void spawn(std::function<void()> job);

  // Waits until no job is queued or running, or until `timeout` passed. True when idle.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  void work();

  const std::chrono::milliseconds keepIdle_;
  std::mutex mutex_;
  std::condition_variable jobArrived_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  int pending_ = 0;  // queued or running
  int idle_ = 0;     // workers waiting for a job
  int workers_ = 0;
  bool stopping_ = false;
};

}  // namespace velto
