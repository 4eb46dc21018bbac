#include "support/tasks.h"

#include <exception>
#include <string>
#include <thread>

#include "support/log.h"

namespace velto {

Tasks::~Tasks() { waitIdle(std::chrono::seconds(5)); }

void Tasks::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  std::thread([this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      log::line(std::string("task failed: ") + e.what());
    } catch (...) {
      log::line("task failed: unknown fault");
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

bool Tasks::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace velto
