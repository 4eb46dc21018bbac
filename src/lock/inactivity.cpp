/*
 * Implements the watcher as a loop that sleeps on a condition variable under one mutex until the
 * next due time or until stop, restart or close changes the state. Each of those three methods
 * rewrites due_ and bumps generation_, which wakes the waiting loop so it reads the schedule
 * again. The constructor turns duration and unit into a capped period; a zero period leaves the
 * watcher unarmed for good.
 */
#include "lock/inactivity.h"

#include "support/log.h"

namespace velto::lock {
namespace {

// No setting may push a deadline past what the clock can hold; a century is "never" enough.
constexpr std::chrono::nanoseconds kLongestPeriod = std::chrono::hours(24 * 365 * 100);

// A zero duration or a non-positive unit gives a zero period. Capping at kLongestPeriod keeps
// unit*duration from overflowing: with one-minute units the cap is 52,560,000, and any larger
// duration gives a century.
std::chrono::nanoseconds periodOf(std::uint64_t duration, std::chrono::nanoseconds unit) {
  if (duration == 0 || unit <= std::chrono::nanoseconds::zero()) return {};
  const auto most = static_cast<std::uint64_t>(kLongestPeriod / unit);
  if (duration >= most) return kLongestPeriod;
  return unit * static_cast<std::chrono::nanoseconds::rep>(duration);
}

}  // namespace

Inactivity::Inactivity(std::uint64_t duration, std::chrono::nanoseconds unit, bool armed)
    : duration_(duration), period_(periodOf(duration, unit)) {
  if (armed && period_ > std::chrono::nanoseconds::zero()) due_ = Clock::now() + period_;
}

void Inactivity::start(const std::function<void()>& action) {
  log::line("[Inactivity] start");
  std::unique_lock lock(mutex_);
  while (!closed_) {
    // A snapshot of generation_: any stop, restart or close bumps it, which ends the wait below.
    const std::uint64_t generation = generation_;
    const auto changed = [&] { return closed_ || generation_ != generation; };
    if (!due_) {
      changed_.wait(lock, changed);
      continue;
    }
    const Clock::time_point due = *due_;
    // A true result means the state changed, so the schedule is read again; a false result means
    // the tick fell due.
    if (changed_.wait_until(lock, due, changed)) continue;

    // Ticks stay on the schedule set when the ticker was armed. Those that fell due while
    // the loop was late are dropped: the one being delivered stands for them.
    const auto now = Clock::now();
    Clock::time_point next = due + period_;
    // Example: period 60s, due 0, now 150s: next 60 becomes 60+60*(90/60+1)=180, the first slot
    // after now.
    if (next <= now) next += period_ * ((now - next) / period_ + 1);
    due_ = next;

    // due_ is set before unlocking, so a restart or stop made by the action overrides the next
    // tick.
    lock.unlock();
    log::out("Inactive, lock app");
    action();
    lock.lock();
  }
}

void Inactivity::stop() {
  std::lock_guard lock(mutex_);
  log::line("[Inactivity] stop " + describeLocked());
  due_.reset();
  ++generation_;
  changed_.notify_all();
}

void Inactivity::restart() {
  std::lock_guard lock(mutex_);
  log::line("[Inactivity] restart");
  if (closed_ || period_ == std::chrono::nanoseconds::zero()) {
    due_.reset();
  } else {
    due_ = Clock::now() + period_;
  }
  ++generation_;
  changed_.notify_all();
}

void Inactivity::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  due_.reset();
  ++generation_;
  changed_.notify_all();
}

bool Inactivity::isArmed() const {
  std::lock_guard lock(mutex_);
  return due_.has_value();
}

std::optional<Inactivity::Clock::time_point> Inactivity::nextTick() const {
  std::lock_guard lock(mutex_);
  return due_;
}

std::string Inactivity::describe() const {
  std::lock_guard lock(mutex_);
  return describeLocked();
}

std::string Inactivity::describeLocked() const {
  return "{duration:" + std::to_string(duration_) + " armed:" + (due_ ? "true" : "false") + "}";
}

}  // namespace velto::lock
