#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velto::lock {

// The inactivity watcher: a periodic ticker that is either armed or stopped, and a watch loop
// that runs an action on every tick. Ticks fall every `duration` periods after the ticker was
// last (re)armed. When the action is still running as a tick falls due, that one tick is
// delivered as soon as the action returns; further ones are dropped.
//
// A duration of 0 cannot make a periodic ticker: such a watcher is never armed, so it never
// ticks. Every method is safe from any thread.
class Inactivity {
 public:
  using Clock = std::chrono::steady_clock;

  // `duration` counts periods of `unit` (minutes in the product). `armed` says whether the
  // ticker starts armed; the first tick then comes one full period after construction.
  Inactivity(std::uint64_t duration, std::chrono::nanoseconds unit, bool armed);
  Inactivity(const Inactivity&) = delete;
  Inactivity& operator=(const Inactivity&) = delete;

  std::uint64_t duration() const { return duration_; }

  // The watch loop, on the calling thread: logs "[Inactivity] start", then prints
  // "Inactive, lock app" and runs `action` on every tick. Returns only after close().
  // `action` runs without any lock of the watcher held, so it may call stop() or restart().
  void start(const std::function<void()>& action);

  // Logs "[Inactivity] stop <watcher>" and stops the ticker: no tick until it is re-armed.
  void stop();

  // Logs "[Inactivity] restart" and re-arms the ticker: the next tick comes one full period
  // from now, then one every period. Works on a stopped ticker too.
  void restart();

  // Ends the watch loop for good and leaves the ticker stopped; restart() no longer arms it.
  // Used when the watcher is replaced and at shutdown.
  void close();

  bool isArmed() const;
  // When the next tick falls due; nothing while stopped.
  std::optional<Clock::time_point> nextTick() const;

  // The watcher as it appears in log lines: its duration and whether it is armed.
  std::string describe() const;

 private:
  std::string describeLocked() const;

  const std::uint64_t duration_;
  const std::chrono::nanoseconds period_;  // zero: never armed

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> due_;  // armed while set
  std::uint64_t generation_ = 0;          // bumped by every stop, restart and close
  bool closed_ = false;
};

}  // namespace velto::lock
