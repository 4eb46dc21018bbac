/*
 * spawn queues a job and either wakes an idle worker or starts a detached thread. Workers take
 * jobs under the mutex, run them unlocked, and leave after keepIdle_ without work. pending_ counts
 * queued and running jobs for waitIdle, and workers_ lets the destructor wait up to five seconds
 * for threads to exit.
 */
#include "support/tasks.h"

#include <exception>
#include <string>
#include <thread>

#include "support/log.h"

namespace velto {

Tasks::~Tasks() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  jobArrived_.notify_all();
  // Workers still busy with a job get a moment to finish; idle ones leave at once.
  changed_.wait_for(lock, std::chrono::seconds(5), [this] { return workers_ == 0; });
}

void Tasks::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  ++pending_;
  // Every queued job needs a worker of its own right now.
  if (static_cast<int>(queue_.size()) > idle_) {
    ++workers_;
    std::thread([this] { work(); }).detach();
  } else {
    jobArrived_.notify_one();
  }
}

void Tasks::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool got =
          jobArrived_.wait_for(lock, keepIdle_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // On timeout, or when woken by stopping_ with nothing queued, the worker leaves and reports
      // the drop in workers_.
      if (!got || queue_.empty()) {
        --workers_;
        changed_.notify_all();
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::line(std::string("task failed: ") + e.what());
    } catch (...) {
      log::line("task failed: unknown fault");
    }
    // Clearing the job before relocking destroys its captured state outside the mutex.
    job = nullptr;
    lock.lock();
    --pending_;
    changed_.notify_all();
  }
}

bool Tasks::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True only once every spawned job has finished, not merely been dequeued.
  return changed_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

}  // namespace velto
